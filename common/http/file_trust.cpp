/*
 * Checks a file that ends in an appended PKCS#7 signature laid out as content, DER signature, a
 * 12-byte trailer and a fixed magic text. ReadSignedFile finds the signature for both the path and
 * the descriptor entry points. VerifySignedFile streams the content through a custom BIO into
 * PKCS7_verify, then checks the signer's chain against a store rebuilt on each call from the
 * "trust/" folder under the state root. CheckSignedFileSigner separately compares the signer's
 * simple name with kExpectedSignerName. CheckDownloadedFile runs the trust check first and runs
 * the name check only when trust passes.
 */
#include "common/http/file_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/http/client_certificate.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace {

// The file must end with exactly this text. The trailer sits just before it, and the signature
// just before the trailer.
constexpr std::string_view kSignatureMagic = "~Module signature appended~\n";
constexpr size_t kTrailerBytes = 12;
constexpr uint8_t kIdTypePkcs7 = 2;
// No real signature comes near this; a larger length field is a damaged file.
constexpr uint32_t kMaxSignatureBytes = 1u << 20;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// A file opened for checking, with its appended signature found.
struct SignedFile {
  // The path overloads fill owned, so the descriptor closes when the SignedFile is destroyed. The
  // descriptor overloads leave owned empty, and the caller keeps its descriptor.
  platform::UniqueFd owned;  // when the check opened the file itself
  int fd = -1;
  // This is the number of bytes from offset 0 that the signature covers, which is everything
  // before the signature itself.
  uint64_t contentLength = 0;
  std::string signature;  // DER
};

enum class OpenResult { kOk, kNotFound, kAccessDenied, kReadFault, kNoSignature };

// Loops over short reads and retries on EINTR. Reaching end of file before n bytes counts as a
// failure, so a file that shrinks during the check gives kReadFault.
bool ReadAt(int fd, void* out, size_t n, uint64_t at) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

// Finds the appended signature of the file open at fd, read from its start.
OpenResult ReadSignedFile(int fd, SignedFile* out) {
  out->fd = fd;
  struct stat st {};
  if (::fstat(out->fd, &st) != 0) return OpenResult::kReadFault;
  // A directory, FIFO or other non-regular file is reported as unsigned, not as a read fault.
  if (!S_ISREG(st.st_mode)) return OpenResult::kNoSignature;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t tail = kTrailerBytes + kSignatureMagic.size();
  if (size < tail) return OpenResult::kNoSignature;

  // This buffer holds the trailer at bytes 0 to 11, followed by the magic text.
  unsigned char end[kTrailerBytes + kSignatureMagic.size()];
  if (!ReadAt(out->fd, end, sizeof end, size - tail)) return OpenResult::kReadFault;
  if (std::string_view(reinterpret_cast<char*>(end) + kTrailerBytes, kSignatureMagic.size()) !=
      kSignatureMagic) {
    return OpenResult::kNoSignature;
  }
  // algo, hash, id_type, signer_len, key_id_len, pad[3], sig_len (big-endian): a PKCS#7
  // signature names everything itself, so every other byte is zero.
  if (end[2] != kIdTypePkcs7) return OpenResult::kNoSignature;
  for (size_t i : {0, 1, 3, 4, 5, 6, 7}) {
    if (end[i] != 0) return OpenResult::kNoSignature;
  }
  // The length is big-endian: bytes 00 00 01 F4 give 500.
  const uint32_t sigLength = (uint32_t{end[8]} << 24) | (uint32_t{end[9]} << 16) |
                             (uint32_t{end[10]} << 8) | uint32_t{end[11]};
  // A length reaching back past the start of the file is refused, so the subtraction below cannot
  // wrap. For example, a 1000-byte file has tail 40 (12 trailer bytes plus 28 magic bytes); with
  // sigLength 500, contentLength is 460.
  if (sigLength == 0 || sigLength > kMaxSignatureBytes || sigLength > size - tail) {
    return OpenResult::kNoSignature;
  }
  out->contentLength = size - tail - sigLength;
  out->signature.resize(sigLength);
  if (!ReadAt(out->fd, out->signature.data(), sigLength, out->contentLength)) {
    return OpenResult::kReadFault;
  }
  return OpenResult::kOk;
}

OpenResult OpenSignedFile(const std::string& path, SignedFile* out) {
  // Non-blocking so that a FIFO put in the file's place cannot hold the check.
  out->owned.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!out->owned.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenResult::kNotFound;
    if (errno == EACCES || errno == EPERM) return OpenResult::kAccessDenied;
    return OpenResult::kReadFault;
  }
  return ReadSignedFile(out->owned.get(), out);
}

// The signature, which fills exactly the length the trailer gives: bytes behind it
// would belong to the file without any signature covering them.
Pkcs7Ptr ParseSignature(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes are refused, and so is a PKCS#7 object that is not of the signed type. The
  // check of d.sign here lets later code read p7->d.sign->cert without a null test.
  if (!p7 || p != end || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return nullptr;
  return p7;
}

// A read-only BIO over the signed bytes of a file, so that large downloads are digested
// as they are read instead of being held in memory.
struct BoundedFile {
  int fd;
  uint64_t position;
  uint64_t end;
};

// Reads with pread at the stored position, so the descriptor's own offset never moves, and it
// stops at end so the signature and trailer never reach the digest. It returns 0 at end and -1 on
// a read error.
int BoundedRead(BIO* bio, char* out, int length) {
  auto* f = static_cast<BoundedFile*>(BIO_get_data(bio));
  if (length <= 0 || f->position >= f->end) return 0;
  size_t want = static_cast<size_t>(length);
  if (want > f->end - f->position) want = static_cast<size_t>(f->end - f->position);
  for (;;) {
    ssize_t got = ::pread(f->fd, out, want, static_cast<off_t>(f->position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? 0 : -1;
    f->position += static_cast<uint64_t>(got);
    return static_cast<int>(got);
  }
}

// Only end-of-data and flush are answered; any other control returns 0.
long BoundedCtrl(BIO* bio, int cmd, long, void*) {
  auto* f = static_cast<BoundedFile*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF:
      return f->position >= f->end ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* BoundedFileMethod() {
  // The method is built once, on the first call. If BIO_meth_new fails, the null result is kept
  // for every later call, and VerifySignedFile then reports kTrustErrorReadFault.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed bytes");
    if (m) {
      BIO_meth_set_read(m, BoundedRead);
      BIO_meth_set_ctrl(m, BoundedCtrl);
    }
    return m;
  }();
  return method;
}

// Adds every PEM certificate in the file. Only when none was added does it rewind and try a single
// DER certificate. The PEM loop ends on a failed read, which leaves an entry in OpenSSL's error
// queue, so the queue is cleared.
void AddCertificatesOfFile(X509_STORE* store, const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, X509Free> owned(cert);
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0 && BIO_reset(bio.get()) == 0) {
    std::unique_ptr<X509, X509Free> der(d2i_X509_bio(bio.get(), nullptr));
    if (der) X509_STORE_add_cert(store, der.get());
  }
  ERR_clear_error();
}

// The store is rebuilt from disk on every check. A missing folder gives an empty store, which
// makes every chain check fail. Names starting with '.' are skipped, and stat follows links, so a
// link to a regular file is loaded.
std::unique_ptr<X509_STORE, StoreFree> LoadTrustStore() {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return store;
  const std::string folder = TrustStoreFolder();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return store;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const std::string path = folder + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) AddCertificatesOfFile(store.get(), path);
  }
  return store;
}

// Any error code not listed here is reported as a chaining failure.
int32_t ChainResult(int x509Error) {
  switch (x509Error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kTrustErrorUntrustedRoot;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kTrustErrorExpired;
    case X509_V_ERR_INVALID_PURPOSE:
      return kTrustErrorWrongUsage;
    default:
      return kTrustErrorChaining;
  }
}

int32_t VerifySignerChain(PKCS7* p7, X509* signer) {
  auto store = LoadTrustStore();
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return kTrustErrorChaining;
  // The certificates embedded in the signature serve only as untrusted intermediates; trust must
  // come from the store.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) {
    return kTrustErrorChaining;
  }
  if (X509_verify_cert(ctx.get()) != 1) return ChainResult(X509_STORE_CTX_get_error(ctx.get()));
  // A signer that names its usages must name code signing (or any usage).
  if (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) {
    if ((X509_get_extended_key_usage(signer) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) {
      return kTrustErrorWrongUsage;
    }
  }
  return 0;
}

int32_t TrustResult(OpenResult opened) {
  switch (opened) {
    case OpenResult::kOk:
      return 0;
    case OpenResult::kNotFound:
      return kTrustErrorFileNotFound;
    case OpenResult::kAccessDenied:
      return kTrustErrorAccessDenied;
    case OpenResult::kReadFault:
      return kTrustErrorReadFault;
    case OpenResult::kNoSignature:
      return kTrustErrorNoSignature;
  }
  return kTrustErrorReadFault;
}

uint32_t SignerResult(OpenResult opened) {
  switch (opened) {
    case OpenResult::kOk:
      return 0;
    case OpenResult::kNotFound:
      return kSignerErrorFileNotFound;
    case OpenResult::kAccessDenied:
      return kSignerErrorAccessDenied;
    case OpenResult::kReadFault:
      return kSignerErrorReadFault;
    case OpenResult::kNoSignature:
      return kSignerErrorNoSignature;
  }
  return kSignerErrorReadFault;
}

int32_t VerifySignedFile(const SignedFile& file) {
  Pkcs7Ptr p7 = ParseSignature(file.signature);
  // Exactly one signer info is accepted; zero or several are treated as no signature.
  if (!p7 || sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) != 1) {
    return kTrustErrorNoSignature;
  }
  const BIO_METHOD* method = BoundedFileMethod();
  if (!method) return kTrustErrorReadFault;
  // bounded is declared before content, so the BIO is freed before the struct its data pointer
  // refers to goes away.
  BoundedFile bounded{file.fd, 0, file.contentLength};
  std::unique_ptr<BIO, BioFree> content(BIO_new(method));
  if (!content) return kTrustErrorReadFault;
  BIO_set_data(content.get(), &bounded);
  BIO_set_init(content.get(), 1);

  // The digest and the signer's signature first; the chain is checked below, so that
  // its failure gets its own result.
  const int flags = PKCS7_BINARY | PKCS7_NOVERIFY | PKCS7_NO_DUAL_CONTENT;
  const int verified = PKCS7_verify(p7.get(), nullptr, nullptr, content.get(), nullptr, flags);
  ERR_clear_error();
  if (verified != 1) return kTrustErrorBadDigest;

  // The stack returned by get0 is freed below, but the certificates it holds belong to p7.
  // Anything other than exactly one signer certificate counts as no signature.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  const int32_t result = signer ? VerifySignerChain(p7.get(), signer) : kTrustErrorNoSignature;
  sk_X509_free(signers);
  ERR_clear_error();
  return result;
}

// Takes the first signer info only and looks up its certificate among those embedded in the
// signature. It checks neither the digest nor the chain, which is why CheckDownloadedFile calls it
// only after trust has passed.
uint32_t CheckSignedFileSigner(const SignedFile& file) {
  Pkcs7Ptr p7 = ParseSignature(file.signature);
  if (!p7) {
    ERR_clear_error();
    return kSignerErrorNoSignature;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  PKCS7_SIGNER_INFO* info = infos ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
  if (!info || !info->issuer_and_serial) return kSignerErrorNotFound;
  X509* cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, info->issuer_and_serial->issuer,
                                              info->issuer_and_serial->serial);
  ERR_clear_error();
  if (!cert) return kSignerErrorNotFound;
  return CheckSignerName(cert);
}

}  // namespace

// A '/' is appended when the root lacks one, so an empty root gives "/trust/".
std::string TrustStoreFolder() {
  std::string root = platform::StateRoot();
  if (root.empty() || root.back() != '/') root.push_back('/');
  return root + "trust/";
}

int32_t VerifyFileTrust(const std::string& path) {
  SignedFile file;
  const OpenResult opened = OpenSignedFile(path, &file);
  return opened == OpenResult::kOk ? VerifySignedFile(file) : TrustResult(opened);
}

// Reads only through pread from offset 0, so the caller's descriptor stays open and its file
// offset is unchanged.
int32_t VerifyFileTrust(int fd) {
  SignedFile file;
  const OpenResult opened = ReadSignedFile(fd, &file);
  return opened == OpenResult::kOk ? VerifySignedFile(file) : TrustResult(opened);
}

uint32_t CheckFileSigner(const std::string& path) {
  SignedFile file;
  const OpenResult opened = OpenSignedFile(path, &file);
  return opened == OpenResult::kOk ? CheckSignedFileSigner(file) : SignerResult(opened);
}

uint32_t CheckFileSigner(int fd) {
  SignedFile file;
  const OpenResult opened = ReadSignedFile(fd, &file);
  return opened == OpenResult::kOk ? CheckSignedFileSigner(file) : SignerResult(opened);
}

uint32_t CheckSignerName(X509* certificate) {
  if (!certificate) return kSignerErrorNameMismatch;
  // Compared over the whole length: a name with a zero byte inside never matches.
  return CertificateSimpleName(certificate) == kExpectedSignerName ? 0 : kSignerErrorNameMismatch;
}

// When trust fails, the signer check is skipped and reported as 0. The function returns true only
// when both results are zero.
bool CheckDownloadedFile(const std::string& path, int32_t* trustStatus, uint32_t* signerResult) {
  const int32_t trust = VerifyFileTrust(path);
  const uint32_t signer = trust == 0 ? CheckFileSigner(path) : 0;
  if (trustStatus) *trustStatus = trust;
  if (signerResult) *signerResult = signer;
  return trust == 0 && signer == 0;
}

bool CheckDownloadedFile(int fd, int32_t* trustStatus, uint32_t* signerResult) {
  const int32_t trust = VerifyFileTrust(fd);
  const uint32_t signer = trust == 0 ? CheckFileSigner(fd) : 0;
  if (trustStatus) *trustStatus = trust;
  if (signerResult) *signerResult = signer;
  return trust == 0 && signer == 0;
}
