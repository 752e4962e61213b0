/* The few build settings libobs's util sources read. */
#pragma once

#define OBS_VERSION "29.0.2"
#define OBS_QT_VERSION 6
