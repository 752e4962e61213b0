#include "oss/transfer/checkpoint.h"

#include <nlohmann/json.hpp>

#include "oss/auth/digest.h"
#include "oss/model/client_errors.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

using nlohmann::json;

constexpr size_t kMaxCheckpointBytes = 64u << 20;

std::string Seal(json document) {
  document.erase("digest");
  std::string body = document.dump();
  document["digest"] = Sha256Hex(body);
  return document.dump(1);
}

// Parses and checks digest and version; throws json exceptions on bad types,
// which the callers turn into "damaged".
bool Open(const std::string& text, const char* kind, json* document, std::string* why) {
  *document = json::parse(text, nullptr, false);
  if (document->is_discarded() || !document->is_object()) {
    *why = "not a JSON object";
    return false;
  }
  auto digest = document->find("digest");
  if (digest == document->end() || !digest->is_string()) {
    *why = "no digest";
    return false;
  }
  std::string recorded = digest->get<std::string>();
  json body = *document;
  body.erase("digest");
  if (Sha256Hex(body.dump()) != recorded) {
    *why = "digest does not match the content";
    return false;
  }
  if (document->value("version", 0) != kCheckpointVersion || document->value("kind", "") != kind) {
    *why = "unknown version or kind";
    return false;
  }
  return true;
}

// nlohmann converts -1 to 2^64-1 on get<uint64_t>(): insist on a
// non-negative integer instead.
uint64_t Unsigned(const json& value) {
  if (!value.is_number_unsigned())
    throw json::type_error::create(302, "expected a non-negative integer", &value);
  return value.get<uint64_t>();
}

int64_t Signed(const json& value) {
  if (!value.is_number_integer()) throw json::type_error::create(302, "expected an integer", &value);
  return value.get<int64_t>();
}

json IdentityJson(const orv::platform::FileIdentity& identity) {
  return json{{"size", identity.size},
              {"modifiedNs", identity.modifiedNs},
              {"fileId", identity.fileId},
              {"deviceId", identity.deviceId}};
}

}  // namespace

std::string CheckpointPathFor(const std::string& directory, const std::string& kind,
                              const std::string& bucket, const std::string& key,
                              const std::string& absoluteLocalPath) {
  // Length-prefixed so that no two (bucket, key, path) triples hash alike.
  std::string identity = kind + "\n" + std::to_string(bucket.size()) + ":" + bucket + "\n" +
                         std::to_string(key.size()) + ":" + key + "\n" + absoluteLocalPath;
  std::string name = Sha256Hex(identity).substr(0, 40) + "." + kind + ".ckpt";
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string SerializeCheckpoint(const UploadCheckpoint& checkpoint) {
  json parts = json::array();
  for (const auto& part : checkpoint.parts) {
    json entry{{"number", part.number}, {"size", part.size}, {"eTag", part.eTag}};
    if (part.hasCrc64) entry["crc64"] = part.crc64;
    parts.push_back(entry);
  }
  json document{{"version", kCheckpointVersion},
                {"kind", "upload"},
                {"bucket", checkpoint.bucket},
                {"key", checkpoint.key},
                {"filePath", checkpoint.filePath},
                {"file", IdentityJson(checkpoint.file)},
                {"uploadId", checkpoint.uploadId},
                {"partSize", checkpoint.partSize},
                {"parts", parts}};
  return Seal(document);
}

std::string SerializeCheckpoint(const DownloadCheckpoint& checkpoint) {
  json parts = json::array();
  for (const auto& part : checkpoint.parts) {
    json entry{{"index", part.index}};
    if (part.hasCrc64) entry["crc64"] = part.crc64;
    parts.push_back(entry);
  }
  json document{{"version", kCheckpointVersion},
                {"kind", "download"},
                {"bucket", checkpoint.bucket},
                {"key", checkpoint.key},
                {"targetPath", checkpoint.targetPath},
                {"objectSize", checkpoint.objectSize},
                {"eTag", checkpoint.eTag},
                {"lastModified", checkpoint.lastModified},
                {"partSize", checkpoint.partSize},
                {"tempFileId", checkpoint.tempFileId},
                {"tempDeviceId", checkpoint.tempDeviceId},
                {"parts", parts}};
  return Seal(document);
}

bool ParseCheckpoint(const std::string& text, UploadCheckpoint* checkpoint, std::string* why) {
  try {
    json document;
    if (!Open(text, "upload", &document, why)) return false;
    UploadCheckpoint result;
    result.bucket = document.at("bucket").get<std::string>();
    result.key = document.at("key").get<std::string>();
    result.filePath = document.at("filePath").get<std::string>();
    const json& file = document.at("file");
    result.file.size = Unsigned(file.at("size"));
    result.file.modifiedNs = Signed(file.at("modifiedNs"));
    result.file.fileId = Unsigned(file.at("fileId"));
    result.file.deviceId = Unsigned(file.at("deviceId"));
    result.uploadId = document.at("uploadId").get<std::string>();
    result.partSize = Unsigned(document.at("partSize"));
    if (!document.at("parts").is_array())
      throw json::type_error::create(302, "parts is not an array", nullptr);
    for (const json& part : document.at("parts")) {
      UploadCheckpoint::Part parsed;
      parsed.number = Unsigned(part.at("number"));
      parsed.size = Unsigned(part.at("size"));
      parsed.eTag = part.at("eTag").get<std::string>();
      parsed.hasCrc64 = part.contains("crc64");
      if (parsed.hasCrc64) parsed.crc64 = Unsigned(part.at("crc64"));
      result.parts.push_back(std::move(parsed));
    }
    if (result.uploadId.empty() || result.partSize == 0) {
      *why = "missing upload id or part size";
      return false;
    }
    *checkpoint = std::move(result);
    return true;
  } catch (const json::exception& e) {
    *why = std::string("bad field: ") + e.what();
    return false;
  }
}

bool ParseCheckpoint(const std::string& text, DownloadCheckpoint* checkpoint, std::string* why) {
  try {
    json document;
    if (!Open(text, "download", &document, why)) return false;
    DownloadCheckpoint result;
    result.bucket = document.at("bucket").get<std::string>();
    result.key = document.at("key").get<std::string>();
    result.targetPath = document.at("targetPath").get<std::string>();
    result.objectSize = Unsigned(document.at("objectSize"));
    result.eTag = document.at("eTag").get<std::string>();
    result.lastModified = document.at("lastModified").get<std::string>();
    result.partSize = Unsigned(document.at("partSize"));
    result.tempFileId = Unsigned(document.at("tempFileId"));
    result.tempDeviceId = Unsigned(document.at("tempDeviceId"));
    if (!document.at("parts").is_array())
      throw json::type_error::create(302, "parts is not an array", nullptr);
    for (const json& part : document.at("parts")) {
      DownloadCheckpoint::Part parsed;
      parsed.index = Unsigned(part.at("index"));
      parsed.hasCrc64 = part.contains("crc64");
      if (parsed.hasCrc64) parsed.crc64 = Unsigned(part.at("crc64"));
      result.parts.push_back(parsed);
    }
    if (result.partSize == 0) {
      *why = "missing part size";
      return false;
    }
    *checkpoint = std::move(result);
    return true;
  } catch (const json::exception& e) {
    *why = std::string("bad field: ") + e.what();
    return false;
  }
}

bool WriteFileAtomically(orv::platform::FileService& files, const std::string& path,
                         const std::string& content, OssError* error) {
  orv::platform::IoStatus status = files.ReplaceFileAtomically(path, content);
  if (!status.ok()) {
    *error = FileError("write", path, status);
    return false;
  }
  return true;
}

bool ReadWholeFile(orv::platform::FileService& files, const std::string& path, std::string* content) {
  return files.ReadSmallFile(path, kMaxCheckpointBytes, content).ok();
}

void RemoveFileQuietly(orv::platform::FileService& files, const std::string& path) { files.Remove(path); }

}  // namespace OSS
}  // namespace AlibabaCloud
