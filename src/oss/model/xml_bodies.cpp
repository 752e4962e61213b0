/*
 * Reads the service's XML answers with pugixml and writes the part list that completes a multipart
 * upload. The parsers load the body into a document, look under the expected root element and
 * check the fields that callers depend on. Results are gathered in locals and stored through the
 * output pointer on success, so a failed parse leaves the caller's value untouched. ETags lose
 * their quotes on reading and get them back on writing.
 */
#include "oss/model/xml_bodies.h"

#include <cctype>
#include <cstdlib>
#include <pugixml.hpp>

namespace AlibabaCloud {
namespace OSS {
namespace {

bool Load(pugi::xml_document* document, const std::string& body) {
  // The parse result converts to true only when the whole buffer parsed without error; load_buffer
  // works on its own copy, so body stays unchanged.
  return document->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
}

// A missing element gives a null node, whose text reads as "", so callers cannot tell an absent
// element from an empty one.
std::string Text(const pugi::xml_node& parent, const char* name) {
  return parent.child(name).text().as_string();
}

// Decimal text of a non-negative number, or -1 if it is not one.
long long ParseNonNegative(const std::string& text) {
  // Eighteen digits reach at most 999999999999999999, which fits a long long, so the loop below
  // needs no overflow test.
  if (text.empty() || text.size() > 18) return -1;
  long long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

bool ParseErrorBody(const std::string& body, OssError* error) {
  pugi::xml_document document;
  if (body.empty() || !Load(&document, body)) return false;
  pugi::xml_node root = document.child("Error");
  if (!root) return false;
  std::string code = Text(root, "Code");
  // The code is the one field an error must have; the message and ids may come out empty.
  if (code.empty()) return false;
  *error = OssError(code, Text(root, "Message"), Text(root, "RequestId"), Text(root, "HostId"));
  return true;
}

bool ParseInitiateMultipartUpload(const std::string& body, std::string* uploadId) {
  pugi::xml_document document;
  if (!Load(&document, body)) return false;
  std::string id = Text(document.child("InitiateMultipartUploadResult"), "UploadId");
  if (id.empty()) return false;
  *uploadId = id;
  return true;
}

bool ParseListParts(const std::string& body, ListPartsPage* page) {
  pugi::xml_document document;
  if (!Load(&document, body)) return false;
  pugi::xml_node root = document.child("ListPartsResult");
  if (!root) return false;
  ListPartsPage result;
  std::string truncated = Text(root, "IsTruncated");
  result.truncated = truncated == "true" || truncated == "True" || truncated == "TRUE";
  if (result.truncated) {
    long long marker = ParseNonNegative(Text(root, "NextPartNumberMarker"));
    // Zero covers no valid part and -1 means the text was not a number, so both are refused along
    // with markers above 10000.
    if (marker <= 0 || marker > kMaxPartNumber) return false;
    result.nextPartNumberMarker = static_cast<int>(marker);
  }
  for (pugi::xml_node part : root.children("Part")) {
    ListedPart listed;
    long long number = ParseNonNegative(Text(part, "PartNumber"));
    long long size = ParseNonNegative(Text(part, "Size"));
    // One bad entry rejects the whole page, because a part silently left out would look as if it
    // had not been uploaded. A size of 0 is allowed.
    if (number <= 0 || number > kMaxPartNumber || size < 0) return false;
    listed.partNumber = static_cast<int>(number);
    listed.size = static_cast<uint64_t>(size);
    listed.eTag = StripQuotes(Text(part, "ETag"));
    result.parts.push_back(std::move(listed));
  }
  *page = std::move(result);
  return true;
}

bool ParseListMultipartUploads(const std::string& body, ListUploadsPage* page) {
  pugi::xml_document document;
  if (!Load(&document, body)) return false;
  pugi::xml_node root = document.child("ListMultipartUploadsResult");
  if (!root) return false;
  ListUploadsPage result;
  std::string truncated = Text(root, "IsTruncated");
  result.truncated = truncated == "true" || truncated == "True" || truncated == "TRUE";
  if (result.truncated) {
    result.nextKeyMarker = Text(root, "NextKeyMarker");
    result.nextUploadIdMarker = Text(root, "NextUploadIdMarker");
    // ListUploadsAttempt sends its markers only with a non-empty key marker, so an empty one here
    // would fetch the first page again.
    if (result.nextKeyMarker.empty()) return false;
  }
  for (pugi::xml_node upload : root.children("Upload")) {
    ListedUpload listed;
    listed.key = Text(upload, "Key");
    listed.uploadId = Text(upload, "UploadId");
    listed.initiated = Text(upload, "Initiated");
    if (listed.key.empty() || listed.uploadId.empty()) return false;
    result.uploads.push_back(std::move(listed));
  }
  *page = std::move(result);
  return true;
}

std::string BuildCompleteMultipartUploadBody(const std::vector<CompletedPart>& parts) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = document.append_child("CompleteMultipartUpload");
  for (const CompletedPart& part : parts) {
    pugi::xml_node node = root.append_child("Part");
    node.append_child("PartNumber").text().set(part.partNumber);
    std::string quoted = "\"" + part.eTag + "\"";
    node.append_child("ETag").text().set(quoted.c_str());
  }
  struct StringWriter : pugi::xml_writer {
    std::string text;
    // pugixml may hand over the output in several chunks, so each is appended.
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
  } writer;
  document.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
  return writer.text;
}

bool ParseCompleteMultipartUpload(const std::string& body, std::string* eTag) {
  pugi::xml_document document;
  if (!Load(&document, body)) return false;
  pugi::xml_node root = document.child("CompleteMultipartUploadResult");
  if (!root) return false;
  *eTag = StripQuotes(Text(root, "ETag"));
  return true;
}

// Trims quotes and white space in any mix from both ends and leaves inner characters alone; text
// made only of these becomes empty.
std::string StripQuotes(const std::string& eTag) {
  size_t begin = 0;
  size_t end = eTag.size();
  while (begin < end && (eTag[begin] == '"' || std::isspace(static_cast<unsigned char>(eTag[begin]))))
    ++begin;
  while (end > begin && (eTag[end - 1] == '"' || std::isspace(static_cast<unsigned char>(eTag[end - 1]))))
    --end;
  return eTag.substr(begin, end - begin);
}

// Hex digits may differ in case between the service and a local MD5, so case is ignored. Two empty
// ETags count as equal.
bool SameETag(const std::string& a, const std::string& b) {
  std::string x = StripQuotes(a);
  std::string y = StripQuotes(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i])))
      return false;
  }
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
