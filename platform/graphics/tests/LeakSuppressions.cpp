// fontconfig keeps the font caches it builds for the life of the process, and the leak checker
// of the sanitizer build would report them; releasing them at exit (FcFini) asserts while cairo
// still holds a font. Only allocations made inside fontconfig are excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
