// Linked into every test executable of a sanitizer build (quorvel_test_code in
// QuorvelCompiler.cmake), never into the programs the tests start: those run with the runtime's
// own defaults, as they would anywhere.
//
// AddressSanitizer holds freed memory back from reuse (its quarantine, 256 MB by default) so that
// a use after free lands on poisoned memory. A widget suite frees images and layouts all along,
// so with the default every allocation touches fresh pages until a quarter of a gigabyte is held:
// a sweep's process grew to 820 MB, and the page faults on a virtual machine cost a fifth of the
// suite's processor time. A use still comes within the last 64 MB freed, far more than a suite
// frees between an object's end and a late use of it in one step of the event loop.
// ASAN_OPTIONS set by whoever runs a test still overrides this.

extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=64";
}
