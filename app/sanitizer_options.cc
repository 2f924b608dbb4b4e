// The address-sanitizer build's settings for the installer program's runtime
// (linked into the program in that build only, app/CMakeLists.txt).
//
// A windowed run loads the window's library, and with it the window toolkit
// and the web engine, after the program started, so their thread-local
// variables live in blocks the C library allocates with malloc on a thread's
// first use, where a library linked at start has them in the thread's static
// block. The runtime intercepts the lookup of such a block and guesses the
// block's bounds from the 16 bytes before it whenever it starts 16 bytes past
// a page: a header older C libraries put there. This one puts none there, so
// the guess reads the sanitizer's own chunk header (seen: a range of 32 GiB at
// 0xc0000166a), and the leak checker scans that range at the program's exit,
// faults in its tracer and ends the run with 1. Without the interception the
// blocks are still scanned: they are heap blocks that the thread's vector of
// blocks points to, which the checker reaches from the thread's control block.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
