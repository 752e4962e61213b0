/* The C interface's header alone, as strict C89, and the records' layout:
 * no padding between fields, so 32- and 64-bit compilers of every vendor agree. */
#include <orvmediaupload/orvmediaupload_c.h>
#include <stddef.h>

#define LAYOUT_HOLDS(name, condition) typedef char name[(condition) ? 1 : -1]

LAYOUT_HOLDS(progress_size, sizeof(orv_progress) == 40);
LAYOUT_HOLDS(progress_bytes_at_8, offsetof(orv_progress, transferred_bytes) == 8);
LAYOUT_HOLDS(progress_speed_at_32, offsetof(orv_progress, speed_bytes_per_second) == 32);
LAYOUT_HOLDS(config_strings_at_24, offsetof(orv_config, access_key_id) == 24);
/* 32-bit: eleven pointers leave the record 4 bytes short of its 8-byte
 * alignment, so it ends in padding there, which struct_size covers. */
LAYOUT_HOLDS(config_size, sizeof(orv_config) == (24 + 11 * sizeof(const char*) + 7) / 8 * 8);
LAYOUT_HOLDS(config_sts_region, offsetof(orv_config, sts_region) == 24 + 9 * sizeof(const char*));
LAYOUT_HOLDS(config_v1_size, ORV_CONFIG_SIZE_V1 == 24 + 10 * sizeof(const char*));
LAYOUT_HOLDS(config_ca_file_appended, offsetof(orv_config, ca_file) == ORV_CONFIG_SIZE_V1);

int main(void) {
  orv_config config;
  config.struct_size = (uint32_t)sizeof config;
  return orv_version_number() == 0 && config.struct_size == 0;
}
