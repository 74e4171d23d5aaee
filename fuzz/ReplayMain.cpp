// Replays stored inputs through a fuzz target without libFuzzer, so that every
// build checks the corpus and the reproducers of earlier findings.
//
//   fuzz_replay_<target> <file or folder>...
//
// A folder stands for every regular file directly inside it, in name order.
// Exit codes: 0 every input ran; 2 bad arguments, a missing or empty folder or
// an unreadable file. A fault in the code under test ends the program the way
// the target reports it (abort, sanitizer report).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size);

namespace {

namespace fs = std::filesystem;

bool CollectInputs(const fs::path& Path, std::vector<fs::path>& Files)
{
    std::error_code Error;
    if (fs::is_directory(Path, Error)) {
        std::vector<fs::path> Found;
        for (const fs::directory_entry& Entry : fs::directory_iterator(Path, Error))
            if (Entry.is_regular_file(Error))
                Found.push_back(Entry.path());
        if (Error) {
            std::fprintf(stderr, "cannot list %s: %s\n", Path.c_str(), Error.message().c_str());
            return false;
        }
        if (Found.empty()) {
            std::fprintf(stderr, "no inputs in %s\n", Path.c_str());
            return false;
        }
        std::sort(Found.begin(), Found.end());
        Files.insert(Files.end(), Found.begin(), Found.end());
        return true;
    }
    if (fs::is_regular_file(Path, Error)) {
        Files.push_back(Path);
        return true;
    }
    std::fprintf(stderr, "no such file or folder: %s\n", Path.c_str());
    return false;
}

bool RunOne(const fs::path& File)
{
    std::ifstream In(File, std::ios::binary);
    if (!In) {
        std::fprintf(stderr, "cannot open %s\n", File.c_str());
        return false;
    }
    const std::vector<char> Bytes{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
    if (In.bad()) {
        std::fprintf(stderr, "cannot read %s\n", File.c_str());
        return false;
    }
    // A buffer of exactly the input's size, so that a read past its end is
    // caught by the address sanitizer where the build has one.
    const std::size_t Size = Bytes.size();
    const std::unique_ptr<std::uint8_t[]> Data(new std::uint8_t[Size]);
    std::copy(Bytes.begin(), Bytes.end(), Data.get());
    std::fprintf(stderr, "running %s (%zu bytes)\n", File.c_str(), Size);
    LLVMFuzzerTestOneInput(Data.get(), Size);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fprintf(stderr,
                     "usage: %s <file or folder>...\n"
                     "Runs every input (every regular file of a folder) through the fuzz target once.\n"
                     "Exit codes: 0 all inputs ran, 2 bad arguments or unreadable inputs;\n"
                     "a fault found aborts with the target's own report.\n",
                     argc > 0 ? argv[0] : "fuzz_replay");
        return argc < 2 ? 2 : 0;
    }

    std::vector<fs::path> Files;
    for (int i = 1; i < argc; ++i)
        if (!CollectInputs(argv[i], Files))
            return 2;

    for (const fs::path& File : Files)
        if (!RunOne(File))
            return 2;

    std::fprintf(stderr, "%zu inputs replayed, no fault\n", Files.size());
    return 0;
}
