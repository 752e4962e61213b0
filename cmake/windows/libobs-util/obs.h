/* Stand-in for libobs's core header, for building its util library alone.
 * os_generate_formatted_filename asks the core for the video settings; with
 * no core there is no video, so its %FPS, %CRES, %ORES and %VF fields read as
 * zero sizes and "None", as they do in libobs before video is set up. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

struct obs_video_info {
	uint32_t fps_num;
	uint32_t fps_den;
	uint32_t base_width;
	uint32_t base_height;
	uint32_t output_width;
	uint32_t output_height;
	int output_format;
};

static inline bool obs_get_video_info(struct obs_video_info *ovi)
{
	memset(ovi, 0, sizeof(*ovi));
	return false;
}

static inline const char *get_video_format_name(int format)
{
	(void)format;
	return "None";
}
