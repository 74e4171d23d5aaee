// The kernel images are this library's resources; this is all its code.
#include "resources/KernelBuild.h"

#ifndef KV5_KERNELS_ARE_STANDINS
#error "KV5_KERNELS_ARE_STANDINS must be defined by the build"
#endif

namespace kv5 {

bool BuiltInKernelsAreStandIns()
{
    return KV5_KERNELS_ARE_STANDINS != 0;
}

}  // namespace kv5
