/*
 * Checks CheckDownloadedFile against signatures made with the CodeSigningTest fixture's
 * certificates. It runs a trust check of the signature and, when that fails, leaves the signer
 * code at zero rather than checking the signer's name. A signed file is the program bytes followed
 * by the signature, a 12-byte trailer and a 28-byte magic text, and the damage cases change each
 * of these by offset. Trust comes from certificates in a trust folder under the state root, and
 * the signer name tests build certificates directly with OpenSSL.
 */
#include "common/http/file_trust.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "support/code_signing.h"
#include "support/temp_tree.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempTree;
using testsupport::WriteFileBytes;

// Counted back from the end: the 28 last bytes are the magic text, and the trailer's signature
// length field is the 32nd to 29th last bytes, most significant byte first.
constexpr size_t kTailBytes = 12 + 28;  // trailer and magic text

std::string SomeProgramBytes() {
  // An ELF header start and 5000 patterned bytes, 5004 in all, which the damage cases use as
  // contentLength.
  std::string bytes = "\x7f" "ELF";
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 31 + 7));
  return bytes;
}

class FileTrust : public testsupport::CodeSigningTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodeSigningTest::SetUp());
    WriteFileBytes(tree_.File("plain"), SomeProgramBytes());
  }

  // The plain bytes signed by signer, as a file of this test.
  std::string Signed(const std::string& signer) {
    std::string out = tree_.File("signed-by-" + signer);
    EXPECT_TRUE(pki_->Sign(signer, tree_.File("plain"), out));
    return out;
  }

  TempTree tree_;
};

struct Expected {
  int32_t trust;
  uint32_t signer;
};

Expected Check(const std::string& path) {
  Expected e{};
  const bool passed = CheckDownloadedFile(path, &e.trust, &e.signer);
  // Passing must agree with both codes being zero.
  EXPECT_EQ(passed, e.trust == 0 && e.signer == 0);
  return e;
}

TEST_F(FileTrust, SignersAreJudgedByChainUsageDatesAndExactName) {
  struct Case {
    const char* signer;
    int32_t trust;
    uint32_t name;
  } cases[] = {
      {"maker", 0, 0},
      {"other", 0, kSignerErrorNameMismatch},
      {"lowercase", 0, kSignerErrorNameMismatch},
      {"trailing", 0, kSignerErrorNameMismatch},
      {"rogue", kTrustErrorChaining, 0},
      {"expired", kTrustErrorExpired, 0},
      {"serverauth", kTrustErrorWrongUsage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signer);
    Expected got = Check(Signed(c.signer));
    EXPECT_EQ(got.trust, c.trust);
    EXPECT_EQ(got.signer, c.name);
  }
}

TEST_F(FileTrust, DamagedOrMissingSignaturesAreRefusedBeforeTheSignerIsLookedAt) {
  const std::string good = ReadFileBytes(Signed("maker"));
  const size_t contentLength = SomeProgramBytes().size();
  // The signature lies between contentLength and contentLength + sigLength, after the program
  // bytes and before the trailer.
  const size_t sigLength = good.size() - contentLength - kTailBytes;
  struct Case {
    const char* name;
    std::string bytes;
    int32_t trust;
  } cases[] = {
      {"a content byte changed",
       [&] { std::string b = good; b[100] ^= 0x01; return b; }(), kTrustErrorBadDigest},
      {"the last content byte changed",
       [&] { std::string b = good; b[contentLength - 1] ^= 0x40; return b; }(), kTrustErrorBadDigest},
      {"a byte of the signature value changed",
       [&] { std::string b = good; b[contentLength + sigLength - 1] ^= 0x01; return b; }(),
       kTrustErrorBadDigest},
      {"bytes inserted before the signature",
       [&] { std::string b = good; b.insert(10, "x"); return b; }(), kTrustErrorBadDigest},
      {"unsigned", SomeProgramBytes(), kTrustErrorNoSignature},
      {"empty", "", kTrustErrorNoSignature},
      {"data appended after the magic text", good + "tail", kTrustErrorNoSignature},
      {"magic text cut", good.substr(0, good.size() - 1), kTrustErrorNoSignature},
      {"length field larger than the file",
       [&] { std::string b = good; b[good.size() - 32] = '\x7f'; return b; }(), kTrustErrorNoSignature},
      {"length field zero",
       [&] {
         std::string b = good;
         for (size_t i = good.size() - 32; i < good.size() - 28; ++i) b[i] = 0;
         return b;
       }(),
       kTrustErrorNoSignature},
      {"not a PKCS#7 type",
       [&] { std::string b = good; b[good.size() - 38] = 1; return b; }(), kTrustErrorNoSignature},
      {"bytes between the signature and the trailer, counted in its length",
       [&] {
         std::string b = good.substr(0, contentLength + sigLength) + "unsigned" + good.substr(contentLength + sigLength);
         const uint32_t grown = static_cast<uint32_t>(sigLength + 8);
         // Byte i of the field gets grown shifted right by 24 - 8i, so a length of 1000 is written
         // 0, 0, 3, 232.
         for (int i = 0; i < 4; ++i) b[b.size() - 32 + i] = static_cast<char>(grown >> (24 - 8 * i));
         return b;
       }(),
       kTrustErrorNoSignature},
      {"signature bytes replaced by garbage",
       [&] {
         std::string b = good;
         for (size_t i = contentLength; i < contentLength + sigLength; ++i) b[i] = 'G';
         return b;
       }(),
       kTrustErrorNoSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tree_.File("damaged");
    WriteFileBytes(path, c.bytes);
    Expected got = Check(path);
    EXPECT_EQ(got.trust, c.trust);
    EXPECT_EQ(got.signer, 0u) << "the signer check must not run after a failed trust check";
  }
}

TEST_F(FileTrust, AMissingFileFailsTheFirstCheckAndTheSecondDoesNotRun) {
  Expected got = Check(tree_.File("nothing-here"));
  EXPECT_EQ(got.trust, kTrustErrorFileNotFound);
  EXPECT_EQ(got.signer, 0u);
  EXPECT_EQ(CheckFileSigner(tree_.File("nothing-here")), kSignerErrorFileNotFound);
}

TEST_F(FileTrust, AnOpenFileIsJudgedByItsOwnBytesWhateverStandsAtItsNameLater) {
  const std::string good = ReadFileBytes(Signed("maker"));
  struct Case {
    const char* name;
    std::string opened;     // the bytes of the file that is open
    std::string laterName;  // what stands at its name when it is checked
    int32_t trust;
    uint32_t signer;
  } cases[] = {
      {"signed, its name then taken by an unsigned file", good, SomeProgramBytes(), 0, 0},
      {"unsigned, its name then taken by a signed file", SomeProgramBytes(), good, kTrustErrorNoSignature, 0},
      {"signed by another, its name then taken by the maker's", ReadFileBytes(Signed("other")), good, 0,
       kSignerErrorNameMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is freed first each round, since O_EXCL refuses an existing file.
    const std::string path = tree_.File("download");
    ::unlink(path.c_str());
    // Written through the descriptor, as a download is: its offset stands at the end.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), c.opened.data(), c.opened.size()), static_cast<ssize_t>(c.opened.size()));
    // The name is unlinked while the descriptor stays open, so another file can take it, and the
    // check through fd must still see only the opened bytes.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    WriteFileBytes(path, c.laterName);
    Expected got{};
    EXPECT_EQ(CheckDownloadedFile(fd.get(), &got.trust, &got.signer), c.trust == 0 && c.signer == 0);
    EXPECT_EQ(got.trust, c.trust);
    EXPECT_EQ(got.signer, c.signer);
  }
}

TEST_F(FileTrust, TheSignerCheckAloneFindsTheSigningCertificateInsideTheSignature) {
  // Run on its own it reads the name even of a signature that does not verify.
  std::string path = Signed("other");
  EXPECT_EQ(CheckFileSigner(path), kSignerErrorNameMismatch);
  EXPECT_EQ(CheckFileSigner(Signed("maker")), 0u);
  EXPECT_EQ(CheckFileSigner(tree_.File("plain")), kSignerErrorNoSignature);
}

TEST_F(FileTrust, TrustComesOnlyFromTheStoreUnderTheStateRoot) {
  std::string path = Signed("maker");
  TempTree emptyRoot;
  platform::SetStateRoot(emptyRoot.path());
  // The new state root has no trust folder yet, so even the maker's signature fails.
  EXPECT_NE(VerifyFileTrust(path), 0);
  // The trusted root's certificate in DER form serves as well as PEM.
  ::mkdir(emptyRoot.File("trust").c_str(), 0700);
  std::string pem = ReadFileBytes(pki_->dir() + "root.pem");
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                              X509_free);
  ASSERT_TRUE(root);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates der itself and returns its length; it is freed with
  // OPENSSL_free once written.
  int derLength = i2d_X509(root.get(), &der);
  ASSERT_GT(derLength, 0);
  WriteFileBytes(emptyRoot.File("trust/root.cer"), std::string(reinterpret_cast<char*>(der), derLength));
  OPENSSL_free(der);
  EXPECT_EQ(VerifyFileTrust(path), 0);
}

TEST_F(FileTrust, ASignedProgramStillRuns) {
  // The trailing signature is invisible to the program loader.
  std::string program = tree_.File("true");
  // A signed copy of /bin/true, which the shell must run with exit code 0.
  ASSERT_TRUE(pki_->Sign("maker", "/bin/true", program));
  EXPECT_EQ(Check(program).trust, 0);
  EXPECT_EQ(std::system(program.c_str()), 0);
}

// Certificates made here, to reach names the signing tool does not make.
std::unique_ptr<X509, void (*)(X509*)> CertificateNamed(
    std::initializer_list<std::pair<int, std::string>> entries, int type = MBSTRING_UTF8) {
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [nid, value] : entries) {
    // Each entry is appended as its own component in the given order, so the cases control which
    // common name or organization comes first.
    X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  return cert;
}

TEST(SignerName, TheSimpleDisplayNameMustBeTheMakersExactly) {
  struct Case {
    const char* what;
    std::unique_ptr<X509, void (*)(X509*)> cert;
    uint32_t result;
  };
  Case cases[] = {
      {"common name", CertificateNamed({{NID_commonName, "Ozrel"}}), 0},
      {"common name in another case", CertificateNamed({{NID_commonName, "OZREL"}}),
       kSignerErrorNameMismatch},
      {"leading blank", CertificateNamed({{NID_commonName, " Ozrel"}}), kSignerErrorNameMismatch},
      {"longer name", CertificateNamed({{NID_commonName, "Ozrel Ltd"}}), kSignerErrorNameMismatch},
      {"zero byte inside", CertificateNamed({{NID_commonName, std::string("Ozrel\0x", 7)}}),
       kSignerErrorNameMismatch},
      {"the first common name counts",
       CertificateNamed({{NID_commonName, "Other"}, {NID_commonName, "Ozrel"}}), kSignerErrorNameMismatch},
      {"common name before organization",
       CertificateNamed({{NID_organizationName, "Ozrel"}, {NID_commonName, "Other"}}),
       kSignerErrorNameMismatch},
      {"organization when there is no common name",
       CertificateNamed({{NID_countryName, "XX"}, {NID_organizationName, "Ozrel"}}), 0},
      {"no name at all", CertificateNamed({}), kSignerErrorNameMismatch},
      {"country only", CertificateNamed({{NID_countryName, "OZ"}}), kSignerErrorNameMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first common name is compared byte for byte with the maker's name, case, blanks and zero
    // bytes included. The organization counts only when there is no common name, and a name with
    // neither fails.
    EXPECT_EQ(CheckSignerName(c.cert.get()), c.result);
  }
  // A null certificate is a mismatch, not a pass.
  EXPECT_EQ(CheckSignerName(nullptr), kSignerErrorNameMismatch);
}

TEST(SignerName, AWideStringNameIsComparedByItsCharacters) {
  // "Ozrel" as a BMPString (UTF-16BE).
  std::string bmp = std::string("\0O\0z\0r\0e\0l", 10);
  // The BMPString stores the same characters in two bytes each and still matches, so the name is
  // compared by characters, not stored bytes.
  auto cert = CertificateNamed({{NID_commonName, bmp}}, V_ASN1_BMPSTRING);
  EXPECT_EQ(CheckSignerName(cert.get()), 0u);
}

}  // namespace
