// Stored property blobs (MessagePack) as the compact JSON text that
// get_node and get_edge return.
//
// The storage engine writes every map with its keys in ascending byte order,
// so the text can be written while the blob is read, without building a
// Value tree first. A blob that is not in that form (keys out of order or
// repeated, a value JSON cannot hold, a malformed or too deeply nested blob)
// goes through the full decoder instead, which sorts the keys, keeps the last
// of repeated ones, or reports its error; both roads give the same text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quilfen::msgpack {

// Appends the JSON text of the blob's first value to out and returns true,
// when the blob is in the form the storage engine writes. Returns false
// otherwise; out then holds a partial text.
bool append_sorted_blob_json(std::string_view blob, std::string& out);

// The JSON text of the blob's first value. The error is the MessagePack
// decoder's message.
std::expected<std::string, std::string> blob_to_json(std::string_view blob);

// Appends the JSON text of the blob's first value to out; on error out is
// left as it was.
std::expected<void, std::string> append_blob_json(std::string_view blob, std::string& out);

}  // namespace quilfen::msgpack
