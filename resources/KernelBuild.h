#pragma once

// What the build put into the program as its boot kernels (resources
// ":/kernels/KERNEL" and ":/kernels/KV5TCPKERNEL").
namespace kv5 {

// True when the build made labelled stand-in images because the dock maker's
// images were not supplied (KV5_KERNEL_DIR at configure time). Stand-ins are
// for the simulated dock only.
bool BuiltInKernelsAreStandIns();

}  // namespace kv5
