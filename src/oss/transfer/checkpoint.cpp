#include "oss/transfer/checkpoint.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "oss/auth/digest.h"
#include "oss/model/client_errors.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

using nlohmann::json;

constexpr size_t kMaxCheckpointBytes = 64u << 20;
constexpr const char* kUploadKind = "upload";
constexpr const char* kLiveUploadKind = "live-upload";

// The document is one line; the part records appended after it are one line
// each, so a torn append can only leave a last line without its end.
std::string Seal(json document) {
  document.erase("digest");
  std::string body = document.dump();
  document["digest"] = Sha256Hex(body);
  return document.dump() + "\n";
}

// Splits a checkpoint file into its document line and the complete record
// lines after it. A last line without its end of line is an append that
// never finished (a crash, a full disk): its part reads as not finished.
bool SplitLines(const std::string& text, std::string* document, std::vector<std::string>* records,
                std::string* why) {
  size_t end = text.find('\n');
  if (end == std::string::npos) {
    *why = "the document has no end of line";
    return false;
  }
  *document = text.substr(0, end + 1);
  records->clear();
  for (size_t start = end + 1;;) {
    size_t next = text.find('\n', start);
    if (next == std::string::npos) break;
    records->push_back(text.substr(start, next - start));
    start = next + 1;
  }
  return true;
}

// A record's digest covers the record and the document it follows, so a
// record counts only after the very document it was written for.
std::string RecordDigest(const std::string& recordKey, const json& part) {
  return Sha256Hex(recordKey + part.dump());
}

std::string SealRecord(const std::string& recordKey, const json& part) {
  json record{{"part", part}, {"digest", RecordDigest(recordKey, part)}};
  return record.dump() + "\n";
}

// The part of a complete record line. Any damage in a complete line is
// damage to the file, not a torn append: the caller discards the checkpoint.
bool OpenRecord(const std::string& line, const std::string& recordKey, json* part, std::string* why) {
  json record = json::parse(line, nullptr, false);
  if (record.is_discarded() || !record.is_object() || !record.contains("part") ||
      !record["part"].is_object() || !record.contains("digest") || !record["digest"].is_string()) {
    *why = "a part record is damaged";
    return false;
  }
  if (record["digest"].get<std::string>() != RecordDigest(recordKey, record["part"])) {
    *why = "a part record does not belong to this checkpoint or is damaged";
    return false;
  }
  *part = record["part"];
  return true;
}

// Parses and checks digest and version; throws json exceptions on bad types,
// which the callers turn into "damaged".
bool Open(const std::string& text, std::initializer_list<const char*> kinds, json* document,
          std::string* why) {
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
  const std::string kind = document->value("kind", "");
  bool known = false;
  for (const char* name : kinds) known = known || kind == name;
  if (document->value("version", 0) != kCheckpointVersion || !known) {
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

// Whether nlohmann's dump accepts the bytes as a JSON string: well-formed
// UTF-8, i.e. no cut-off or overlong sequence, no surrogate, nothing past
// U+10FFFF.
bool IsUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    const unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Text from outside is bytes: a POSIX file name may be any byte string (a
// Latin-1 "caf\xe9"), and ETags, upload ids and dates are whatever the
// service sent. JSON strings hold UTF-8 only, so other bytes are kept as
// {"hex": "..."}; UTF-8 stays a plain string, as every earlier version
// wrote it, so their checkpoints still read.
json TextJson(const std::string& bytes) {
  if (IsUtf8(bytes)) return bytes;
  return json{{"hex", HexEncode(bytes.data(), bytes.size(), false)}};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Throws json exceptions on anything but the two forms TextJson writes,
// which the callers turn into "damaged".
std::string TextFrom(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || value.size() != 1 || !value.contains("hex") || !value["hex"].is_string())
    throw json::type_error::create(302, "expected text", &value);
  const std::string& hex = value["hex"].get_ref<const std::string&>();
  if (hex.size() % 2 != 0) throw json::type_error::create(302, "odd number of hex digits", &value);
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) throw json::type_error::create(302, "not a hex digit", &value);
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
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

namespace {

json PartJson(const UploadCheckpoint::Part& part) {
  json entry{{"number", part.number}, {"size", part.size}, {"eTag", TextJson(part.eTag)}};
  if (part.hasCrc64) entry["crc64"] = part.crc64;
  return entry;
}

json PartJson(const DownloadCheckpoint::Part& part) {
  json entry{{"index", part.index}};
  if (part.hasCrc64) entry["crc64"] = part.crc64;
  return entry;
}

// Throw json exceptions on bad types, which the callers turn into "damaged".
UploadCheckpoint::Part UploadPartFrom(const json& part) {
  UploadCheckpoint::Part parsed;
  parsed.number = Unsigned(part.at("number"));
  parsed.size = Unsigned(part.at("size"));
  parsed.eTag = TextFrom(part.at("eTag"));
  parsed.hasCrc64 = part.contains("crc64");
  if (parsed.hasCrc64) parsed.crc64 = Unsigned(part.at("crc64"));
  return parsed;
}

DownloadCheckpoint::Part DownloadPartFrom(const json& part) {
  DownloadCheckpoint::Part parsed;
  parsed.index = Unsigned(part.at("index"));
  parsed.hasCrc64 = part.contains("crc64");
  if (parsed.hasCrc64) parsed.crc64 = Unsigned(part.at("crc64"));
  return parsed;
}

// The document's parts followed by the parts of the records after it.
template <typename Part, typename From>
bool ReadParts(const json& document, const std::vector<std::string>& records, const std::string& recordKey,
               From from, std::vector<Part>* parts, std::string* why) {
  if (!document.at("parts").is_array()) throw json::type_error::create(302, "parts is not an array", nullptr);
  for (const json& part : document.at("parts")) parts->push_back(from(part));
  for (const std::string& line : records) {
    json part;
    if (!OpenRecord(line, recordKey, &part, why)) return false;
    parts->push_back(from(part));
  }
  return true;
}

}  // namespace

std::string SerializeCheckpoint(const UploadCheckpoint& checkpoint) {
  json parts = json::array();
  for (const auto& part : checkpoint.parts) parts.push_back(PartJson(part));
  json document{{"version", kCheckpointVersion},
                {"kind", checkpoint.live ? kLiveUploadKind : kUploadKind},
                {"bucket", TextJson(checkpoint.bucket)},
                {"key", TextJson(checkpoint.key)},
                {"filePath", TextJson(checkpoint.filePath)},
                {"file", IdentityJson(checkpoint.file)},
                {"uploadId", TextJson(checkpoint.uploadId)},
                {"partSize", checkpoint.partSize},
                {"parts", parts}};
  return Seal(document);
}

std::string SerializeCheckpoint(const DownloadCheckpoint& checkpoint) {
  json parts = json::array();
  for (const auto& part : checkpoint.parts) parts.push_back(PartJson(part));
  json document{{"version", kCheckpointVersion},
                {"kind", "download"},
                {"bucket", TextJson(checkpoint.bucket)},
                {"key", TextJson(checkpoint.key)},
                {"targetPath", TextJson(checkpoint.targetPath)},
                {"objectSize", checkpoint.objectSize},
                {"eTag", TextJson(checkpoint.eTag)},
                {"lastModified", TextJson(checkpoint.lastModified)},
                {"partSize", checkpoint.partSize},
                {"tempFileId", checkpoint.tempFileId},
                {"tempDeviceId", checkpoint.tempDeviceId},
                {"parts", parts}};
  return Seal(document);
}

std::string RecordKeyOf(const std::string& document) { return Sha256Hex(document); }

std::string SerializePartRecord(const std::string& recordKey, const UploadCheckpoint::Part& part) {
  return SealRecord(recordKey, PartJson(part));
}

std::string SerializePartRecord(const std::string& recordKey, const DownloadCheckpoint::Part& part) {
  return SealRecord(recordKey, PartJson(part));
}

bool ParseCheckpoint(const std::string& text, UploadCheckpoint* checkpoint, std::string* why) {
  try {
    std::string line;
    std::vector<std::string> records;
    json document;
    if (!SplitLines(text, &line, &records, why) ||
        !Open(line, {kUploadKind, kLiveUploadKind}, &document, why))
      return false;
    UploadCheckpoint result;
    result.live = document.at("kind").get<std::string>() == kLiveUploadKind;
    result.bucket = TextFrom(document.at("bucket"));
    result.key = TextFrom(document.at("key"));
    result.filePath = TextFrom(document.at("filePath"));
    const json& file = document.at("file");
    result.file.size = Unsigned(file.at("size"));
    result.file.modifiedNs = Signed(file.at("modifiedNs"));
    result.file.fileId = Unsigned(file.at("fileId"));
    result.file.deviceId = Unsigned(file.at("deviceId"));
    result.uploadId = TextFrom(document.at("uploadId"));
    result.partSize = Unsigned(document.at("partSize"));
    if (!ReadParts(document, records, RecordKeyOf(line), UploadPartFrom, &result.parts, why)) return false;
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
    std::string line;
    std::vector<std::string> records;
    json document;
    if (!SplitLines(text, &line, &records, why) || !Open(line, {"download"}, &document, why)) return false;
    DownloadCheckpoint result;
    result.bucket = TextFrom(document.at("bucket"));
    result.key = TextFrom(document.at("key"));
    result.targetPath = TextFrom(document.at("targetPath"));
    result.objectSize = Unsigned(document.at("objectSize"));
    result.eTag = TextFrom(document.at("eTag"));
    result.lastModified = TextFrom(document.at("lastModified"));
    result.partSize = Unsigned(document.at("partSize"));
    result.tempFileId = Unsigned(document.at("tempFileId"));
    result.tempDeviceId = Unsigned(document.at("tempDeviceId"));
    if (!ReadParts(document, records, RecordKeyOf(line), DownloadPartFrom, &result.parts, why)) return false;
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

void RemoveFileQuietly(orv::platform::FileService& files, const std::string& path) {
  static_cast<void>(files.Remove(path));  // quietly: a file that stays is read and refused next time
}

}  // namespace OSS
}  // namespace AlibabaCloud
