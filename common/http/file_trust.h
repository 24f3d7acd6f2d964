#pragma once
// The signature check of programs downloaded from the gateway, shared by the client and
// the updater.
//
// A signed file carries its signature at its end, the way Linux appends the signature
// of a kernel module: the original bytes, a detached PKCS#7 signature over them (DER,
// with the signer's certificate and any intermediate CA inside), a 12-byte trailer
// whose last four bytes give the signature's length (big-endian) and whose third byte
// says PKCS#7 (2), then the text "~Module signature appended~\n". Programs and
// libraries keep working with it appended. The signature must verify, chain to a
// certificate of the trust store, and be made by the maker's certificate.
#include <openssl/x509.h>

#include <cstdint>
#include <string>

// The signer a download must come from (the subject's simple display name).
inline constexpr char kExpectedSignerName[] = "Ozrel";

// The line callers log when a file is refused (path, VerifyFileTrust, CheckFileSigner).
inline constexpr char kVerifyCertFailedFormat[] =
    "VerifyCert failed. ERROR:[FilePath: %s][lStatus: 0x%x][dwResult: 0x%x]";

// Results, numbered as the system has always reported them.
constexpr int32_t kTrustErrorNoSignature = static_cast<int32_t>(0x800B0100);
constexpr int32_t kTrustErrorBadDigest = static_cast<int32_t>(0x80096010);
constexpr int32_t kTrustErrorUntrustedRoot = static_cast<int32_t>(0x800B0109);
constexpr int32_t kTrustErrorChaining = static_cast<int32_t>(0x800B010A);
constexpr int32_t kTrustErrorExpired = static_cast<int32_t>(0x800B0101);
constexpr int32_t kTrustErrorWrongUsage = static_cast<int32_t>(0x800B0110);
constexpr int32_t kTrustErrorFileNotFound = static_cast<int32_t>(0x80070002);
constexpr int32_t kTrustErrorAccessDenied = static_cast<int32_t>(0x80070005);
constexpr int32_t kTrustErrorReadFault = static_cast<int32_t>(0x8007001E);
constexpr uint32_t kSignerErrorFileNotFound = 2;
constexpr uint32_t kSignerErrorAccessDenied = 5;
constexpr uint32_t kSignerErrorReadFault = 30;
constexpr uint32_t kSignerErrorNoSignature = 0x80092009;  // no embedded signature found
constexpr uint32_t kSignerErrorNotFound = 0x80092004;     // the signer's certificate is missing
constexpr uint32_t kSignerErrorNameMismatch = 0x80094001;

// The folder of trusted root certificates (PEM or DER files): "trust/" under the state
// root.
std::string TrustStoreFolder();

// 0 when the file's appended signature verifies over the bytes before it and its
// signer's certificate chains to the trust store (with a code-signing usage, when it
// names usages, and within its dates); otherwise one of the kTrustError codes.
int32_t VerifyFileTrust(const std::string& path);

// 0 when the file carries an appended signature whose signing certificate is named
// kExpectedSignerName; a kSignerError code otherwise. Does not verify the signature:
// callers run it only after VerifyFileTrust has passed.
uint32_t CheckFileSigner(const std::string& path);

// The same checks of a file already open (read from its start, whatever stands at its
// name by now): a download is checked, then installed or run, from one descriptor.
int32_t VerifyFileTrust(int fd);
uint32_t CheckFileSigner(int fd);

// 0 when the certificate's simple display name (the subject's first common name, else
// organizational unit, organization or e-mail address) is exactly kExpectedSignerName,
// otherwise kSignerErrorNameMismatch.
uint32_t CheckSignerName(X509* certificate);

// The callers' rule: VerifyFileTrust, then CheckFileSigner only when the first passed.
// True when both return 0; *trustStatus and *signerResult get the two results (the
// second 0 when it did not run), as the refusal's log line shows them.
bool CheckDownloadedFile(const std::string& path, int32_t* trustStatus, uint32_t* signerResult);
bool CheckDownloadedFile(int fd, int32_t* trustStatus, uint32_t* signerResult);
