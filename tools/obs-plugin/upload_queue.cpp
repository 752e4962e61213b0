#include "upload_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace orvobs {
namespace {

using nlohmann::json;

constexpr int kQueueVersion = 1;

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

bool ParseUploadQueue(const std::string& text, std::deque<QueuedRecording>* out, std::string* error) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int>() != kQueueVersion) {
    *error = "unknown queue version";
    return false;
  }
  auto list = doc.find("recordings");
  if (list == doc.end() || !list->is_array() || list->size() > kMaxQueueEntries) {
    *error = "\"recordings\" is missing, not a list or too long";
    return false;
  }
  std::deque<QueuedRecording> queue;
  for (const json& item : *list) {
    if (!item.is_object()) {
      *error = "a queued recording is not an object";
      return false;
    }
    auto file = item.find("file");
    auto key = item.find("key");
    if (file == item.end() || key == item.end() || !file->is_string() || !key->is_string() ||
        file->get<std::string>().empty() || key->get<std::string>().empty()) {
      *error = "a queued recording lacks its file or key";
      return false;
    }
    queue.push_back({file->get<std::string>(), key->get<std::string>()});
  }
  *out = std::move(queue);
  return true;
}

std::string FormatUploadQueue(const std::deque<QueuedRecording>& queue) {
  json list = json::array();
  for (const QueuedRecording& r : queue) list.push_back({{"file", r.file}, {"key", r.key}});
  json doc = {{"version", kQueueVersion}, {"recordings", list}};
  // Replacement characters instead of an exception for a path that is not UTF-8.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool LoadUploadQueue(const std::string& path, std::deque<QueuedRecording>* out, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    if (errno == ENOENT) {
      out->clear();
      return true;
    }
    *error = ErrnoText("cannot open " + path, errno);
    return false;
  }
  std::string text(kMaxQueueBytes + 1, '\0');
  size_t n = std::fread(&text[0], 1, text.size(), file.get());
  if (std::ferror(file.get()) || n > kMaxQueueBytes) {
    *error = path + " cannot be read or is larger than 1 MiB";
    return false;
  }
  text.resize(n);
  if (!ParseUploadQueue(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool SaveUploadQueue(const std::string& path, const std::deque<QueuedRecording>& queue, std::string* error) {
  std::string text = FormatUploadQueue(queue);
  std::string temp = path + ".tmp";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    *error = ErrnoText("cannot create " + temp, errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = ErrnoText("cannot write " + temp, n < 0 ? errno : EIO);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    *error = ErrnoText("cannot flush " + temp, errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::close(fd.release()) != 0) {
    *error = ErrnoText("cannot close " + temp, errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = ErrnoText("cannot replace " + path, errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace orvobs
