#pragma once
// The user's certificate store: a folder under the state root holding one certificate
// with its private key per file (PEM, or PKCS#12 without a password), in place of the
// system's personal certificate store. Files are taken in name order; a file that
// holds no usable pair is skipped.
#include <string>
#include <vector>

#include "common/http/client_certificate.h"

// "<state root>/certificates/".
std::string UserCertificateFolder();

// Every usable certificate of a folder, in file-name order.
std::vector<ClientCertificate> ReadCertificateFolder(const std::string& folder);
