// Encrypted message bodies: Base64 text of an AES-ECB ciphertext (PKCS#7 padding).
#pragma once

// Key: the key text's bytes when it is 16, 24 or 32 bytes long (AES-128/192/256), else
// the SHA-256 digest of the key text with AES-256.
//
// 0 with *out set to the zero-terminated plaintext (allocated with malloc; the caller
// frees it), or -1 with *out null: a null argument, Base64 that decodes to nothing, no
// memory, a wrong key or damaged padding.
int mqtt_aes_decrypt_body(const char *base64_text, const char *key_text, char **out);
