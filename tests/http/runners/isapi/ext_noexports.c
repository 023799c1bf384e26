/* Test extension: a shared object without any of the extension entry points. */
__attribute__((visibility("default"))) int not_an_extension(void) { return 42; }
