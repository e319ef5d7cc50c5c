#pragma once
// Downloading one URL into a file through libcurl, certificate verification on.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace gamelauncher {

// The transfer itself failed (no connection, TLS, interrupted body); the text is libcurl's.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the response body into `destination` (created or truncated) and returns the final HTTP
// status after redirects. Only http and https are accepted, and a redirect never leaves https
// once the transfer started on it. Throws TransportError.
long downloadToFile(const std::string& url, const std::filesystem::path& destination);

}  // namespace gamelauncher
