/*
 * Frees parsed cJSON documents and reads one object item as an int, taking booleans as 1 or 0.
 */
#include "client/core/json_items.h"

#include <cjson/cJSON.h>

void JsonFree::operator()(cJSON* json) const { cJSON_Delete(json); }

bool ReadJsonInt(const cJSON* object, const char* key, int* out) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (cJSON_IsNumber(item)) {
    *out = item->valueint;
    return true;
  }
  if (cJSON_IsBool(item)) {
    *out = cJSON_IsTrue(item) ? 1 : 0;
    return true;
  }
  return false;
}
