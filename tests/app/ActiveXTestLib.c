/* A COM-style library for the registration tests: each entry appends its name
   to "registry.log" in the current folder, so a test sees which entry ran and
   in which folder. Built a second time with NO_ENTRIES, exporting neither. */
#include <stdio.h>

static int Note(const char* what) {
    FILE* f = fopen("registry.log", "a");
    if (!f) return 1;
    fputs(what, f);
    fputc('\n', f);
    fclose(f);
    return 0;
}

#ifndef NO_ENTRIES
int DllRegisterServer(void) { return Note("register"); }
int DllUnregisterServer(void) { return Note("unregister"); }
#else
int DllCanUnloadNow(void) { return Note("other"); }
#endif
