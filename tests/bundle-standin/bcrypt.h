// Stand-in for the CNG calls the bundle makes (see standin.cpp).
#pragma once

#include "windows.h"

using BCRYPT_ALG_HANDLE = void *;
using BCRYPT_HASH_HANDLE = void *;
#define BCRYPT_SHA256_ALGORITHM L"SHA256"
#define BCRYPT_OBJECT_LENGTH L"ObjectLength"
constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 2;

// Calls count from 0: with two entries in STANDIN_RANDOM, the third 16-byte call gives fifteen
// zeros, then 2.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR *buffer, ULONG size, ULONG flags);
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *algorithm, LPCWSTR id, LPCWSTR implementation, ULONG flags);
NTSTATUS BCryptGetProperty(void *object, LPCWSTR property, UCHAR *output, ULONG size, ULONG *result, ULONG flags);
// The hash is a newly allocated OpenSSL context, not built in object, so BCryptDestroyHash must
// free it.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE *hash, UCHAR *object, ULONG object_size,
                          UCHAR *secret, ULONG secret_size, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR *input, ULONG size, ULONG flags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR *output, ULONG size, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
