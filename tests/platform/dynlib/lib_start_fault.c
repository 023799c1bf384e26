/* A library whose start-up code (a constructor) ends the program. Built once
 * per kind (START_KIND):
 *   1  NULL dereference
 *   2  abort()
 *   3  NULL dereference, but only in a program with more than one thread (a
 *      trial load in a copy of the program, which has one thread, passes) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef START_KIND
#define START_KIND 1
#endif

static int Threads(void) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    int n = 0;
    if (!f) return 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
    fclose(f);
    return n;
}

__attribute__((no_sanitize_undefined, constructor)) static void start(void) {
    volatile int* volatile p = NULL;
    if (START_KIND == 2) abort();
    if (START_KIND == 3 && Threads() < 2) return;
    *p = 1;
}

__attribute__((visibility("default"))) int start_value(void) { return 1; }
