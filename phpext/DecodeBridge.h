/* The C side of the decoder extension reaches the script cipher through these
 * calls only. They never raise and never call into the PHP engine. */
#ifndef ZUVO_PHPEXT_DECODEBRIDGE_H
#define ZUVO_PHPEXT_DECODEBRIDGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest part of a key text that takes part in the cipher. */
#define ZUVO_SCRIPT_KEY_BYTES 16

/* Copies the part of the built-in key text that the cipher uses into `key`
 * (ZUVO_SCRIPT_KEY_BYTES bytes) and returns its length. */
size_t zuvo_default_script_key(char *key);

/* Decodes a loader's base64 argument with the key text `key` and stores the plain
 * code in a buffer from malloc() (to be released with free(); one byte more than
 * `*code_len`, that byte being zero). Returns 1 on success, 0 when the argument is
 * no valid payload or memory runs out; nothing is stored then. */
int zuvo_decode_script(const char *text, size_t text_len, const char *key, size_t key_len,
                       char **code, size_t *code_len);

/* Room that zuvo_decode_script_into needs for an argument of `text_len` bytes. */
size_t zuvo_script_capacity(size_t text_len);

/* Decodes as zuvo_decode_script does, into `out`, which holds at least
 * zuvo_script_capacity(text_len) bytes, and stores the code's length (no zero is
 * added). Returns 1 on success, 0 when the argument is no valid payload. */
int zuvo_decode_script_into(const char *text, size_t text_len, const char *key, size_t key_len,
                            char *out, size_t *code_len);

/* When the `len` bytes at `file` are exactly the loader line the encoder writes now,
 * alone or after the leading comment block that the encoder keeps readable,
 * stores where its base64 argument lies and returns 1; returns 0 for any other
 * text, an older loader's too. The argument itself is not checked. */
int zuvo_loader_payload(const char *file, size_t len, const char **text, size_t *text_len);

#ifdef __cplusplus
}
#endif

#endif
