/*
 * Streams a response straight into a file, so its size is not bound by memory. Transfer and file
 * errors throw, but an HTTP error status does not: a 404 page is written to the file like any
 * other body, and the caller learns of it only from the returned status.
 */
#include "game-launcher/HTTPDownload.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace gamelauncher {

namespace {
// libcurl compares the result with the bytes it offered, so a short write, as on a full disk,
// aborts the transfer.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}
}  // namespace

long downloadToFile(const std::string& url, const std::filesystem::path& destination) {
  static std::once_flag once;
  // Global set-up must happen once per process, even if several threads start downloads together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(destination.c_str(), "wb"),
                                                      &std::fclose);
  if (!out) throw TransportError("cannot write " + destination.string());
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw TransportError("cannot start an HTTP transfer");
  char error[CURL_ERROR_SIZE] = {0};
  const bool secure = url.rfind("https://", 0) == 0;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer (under 1 KiB/s for a minute) is a failure, not a hang.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, out.get());
  CURLcode rc = curl_easy_perform(c);
  // The buffer holds the more detailed text but can stay empty, in which case the general text for
  // the code is used.
  if (rc != CURLE_OK)
    throw TransportError(std::string(*error ? error : curl_easy_strerror(rc)) + " (" + url + ")");
  // Flushed explicitly because the closing done by the smart pointer discards its result, and a
  // failed last write would go unnoticed.
  if (std::fflush(out.get()) != 0) throw TransportError("cannot write " + destination.string());
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace gamelauncher
