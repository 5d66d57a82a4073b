// Leaks LeakSanitizer reports in the libraries we use, not in our code; linked into every test
// program of a sanitizer build, which the leak checker asks for this text.
//   fontconfig keeps its character sets and value lists behind offsets, which the leak checker
//   cannot follow, so what a live font configuration holds looks lost.
//   cairo 1.16 loses a small buffer of each font subset when a PDF surface is finished; the fast
//   unwinder stops inside cairo, so only the library can be named (our cairo objects are all
//   owned by RAII holders).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libcairo.so\n";
}
