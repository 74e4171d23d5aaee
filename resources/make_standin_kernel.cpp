// Writes the two stand-in boot kernels that are built into the program when
// the real images are not supplied (see KV5_KERNEL_DIR). Each is 4,096 bytes:
// a readable label, then deterministic filler that differs between the two.
// They are NOT kernels for the dock's processor. KernelImages (dock/) knows
// a stand-in by the label's start, "KV5 STAND-IN KERNEL", and never sends
// one to a dock that is not simulated.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool WriteImage(const std::string& path, const char* label, std::uint32_t seed)
{
    unsigned char image[4096];
    std::uint32_t state = seed;
    for (unsigned char& byte : image) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<unsigned char>(state >> 24);
    }
    std::memcpy(image, label, std::strlen(label));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(image, 1, sizeof image, file) == sizeof image;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok = WriteImage(dir + "/KERNEL", "KV5 STAND-IN KERNEL (USB) - NOT A DOCK KERNEL\n", 0x5553421U)
        && WriteImage(dir + "/KV5TCPKERNEL", "KV5 STAND-IN KERNEL (TCP) - NOT A DOCK KERNEL\n", 0x54435021U);
    if (!ok)
        std::fprintf(stderr, "cannot write the stand-in kernels to %s\n", dir.c_str());
    return ok ? 0 : 1;
}
