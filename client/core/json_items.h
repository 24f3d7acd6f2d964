#pragma once
// Reading the items of the gateway's JSON replies.
#include <memory>

struct cJSON;

// A parsed document, freed with the document's own allocator.
struct JsonFree {
  void operator()(cJSON* json) const;
};
using JsonDocument = std::unique_ptr<cJSON, JsonFree>;

// A reply item read as a number, with true as 1 and false as 0 (the gateway writes
// its flags either way); false when the item is missing or of another type.
bool ReadJsonInt(const cJSON* object, const char* key, int* out);
