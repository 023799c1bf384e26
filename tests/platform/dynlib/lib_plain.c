/* A library with nothing special: plain_value() answers 42. */
__attribute__((visibility("default"))) int plain_value(void) { return 42; }
