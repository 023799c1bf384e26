/* A library whose clean-up code (a destructor) faults when it is unloaded. */
#include <stddef.h>

__attribute__((no_sanitize_undefined, destructor)) static void end(void) {
    volatile int* volatile p = NULL;
    *p = 1;
}

__attribute__((visibility("default"))) int end_value(void) { return 2; }
