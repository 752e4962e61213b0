/* The C interface's header alone, as strict C89. */
#include <orvmediaupload/orvmediaupload_c.h>

int main(void) {
  orv_config config;
  config.struct_size = (uint32_t)sizeof config;
  return orv_version_number() == 0 && config.struct_size == 0;
}
