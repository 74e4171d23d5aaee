#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// One slow look at something that changes (a folder of devices, a process's
// open descriptors), shared by the threads that want one at the same time.
// A caller needs a look that began after it asked (one under way may have
// begun before what it looks for appeared): it waits while another thread
// makes one and makes it itself when none is under way. Looks are made one at
// a time, without the caller's lock held for their slow part. The caller's
// mutex guards this object and what the looks keep.
class SharedLook {
public:
    // With Guard held: returns, Guard held again, once Satisfied() holds or a
    // look that began after this call has ended. Make(Guard) makes a look: it
    // is called with Guard held, releases it for the slow part and takes it
    // again to keep what it found.
    template <typename SatisfiedFn, typename MakeFn>
    void AwaitFresh(std::unique_lock<std::mutex>& Guard, SatisfiedFn Satisfied, MakeFn Make)
    {
        const std::uint64_t Wanted = FStarted + 1;
        while (!Satisfied() && FDone < Wanted) {
            if (FLooking)
                FLookDone.wait(Guard);
            else
                MakeOne(Guard, Make);
        }
    }

    // With Guard held: unless Satisfied() holds once no look is under way,
    // makes a look of the caller's own (one it must see made its way).
    template <typename SatisfiedFn, typename MakeFn>
    void MakeOwn(std::unique_lock<std::mutex>& Guard, SatisfiedFn Satisfied, MakeFn Make)
    {
        FLookDone.wait(Guard, [this] { return !FLooking; });
        if (!Satisfied())
            MakeOne(Guard, Make);
    }

private:
    template <typename MakeFn>
    void MakeOne(std::unique_lock<std::mutex>& Guard, MakeFn& Make)
    {
        FLooking = true;
        const std::uint64_t Number = ++FStarted;
        Make(Guard);
        FDone = Number;
        FLooking = false;
        FLookDone.notify_all();
    }

    std::condition_variable FLookDone;
    bool FLooking = false;
    std::uint64_t FStarted = 0;  // looks begun so far
    std::uint64_t FDone = 0;     // the number of the last look ended
};

}  // namespace platform
