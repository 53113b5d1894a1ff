#pragma once
// Compiles the functions defined between KAVRIN_KERNEL_TARGET_BEGIN(features)
// and KAVRIN_KERNEL_TARGET_END for the named instruction sets, GCC and clang
// alike. Only those functions take the new instructions: inline and template
// code from headers included before the region keeps the baseline, so no
// shared copy of it can carry them into the rest of the program.
// The optimisation level of the kernel files is set by the build (-O3).

#define KAVRIN_KERNEL_PRAGMA_TEXT(...) #__VA_ARGS__
#define KAVRIN_KERNEL_PRAGMA(...) _Pragma(KAVRIN_KERNEL_PRAGMA_TEXT(__VA_ARGS__))

#if defined(__clang__)
#define KAVRIN_KERNEL_TARGET_BEGIN(features) \
  KAVRIN_KERNEL_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define KAVRIN_KERNEL_TARGET_END _Pragma("clang attribute pop")
#else
#define KAVRIN_KERNEL_TARGET_BEGIN(features) _Pragma("GCC push_options") KAVRIN_KERNEL_PRAGMA(GCC target(features))
#define KAVRIN_KERNEL_TARGET_END _Pragma("GCC pop_options")
#endif
