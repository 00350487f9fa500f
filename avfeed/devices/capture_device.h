// Capture-device layer: the kind chosen by URL prefix and the wrappers the
// supervision loop drives; owner of the format state (format_state.h).
#pragma once

#include <memory>

#include <morcaps/capabilities.h>

#include "devices/device_kind.h"

// The kinds in the order they are tried, ended by null; null restores the
// built-in grabber, stream and test-pattern kinds. Only while no device is open.
void set_capture_device_kinds(const CaptureDeviceType* const* kinds);

// The open kind, or null.
const CaptureDeviceType* current_capture_device();

int open_capture_device(const char* url);
int start_capture_device();
void stop_capture_device();
void close_capture_device();
int capture_device_disconnected();
int set_capture_fps(int numerator, int denominator);
void notify_check_value(int value);
// Set once an open failed with -28; the open loop then stops retrying.
int capture_device_no_retry();

// Called by device threads. 0, or 1 when the change was refused.
int on_video_mode_changed(int width, int height, unsigned frame_size, int refresh, int interlaced);
int on_audio_rate_changed(int rate);

// For the supervision loop.
void apply_video_format();
void apply_audio_format();
int video_format_current();
int audio_format_current();
void get_video_format(int* width, int* height, unsigned* frame_size, int* refresh);
void get_audio_rate(int* rate);

// 1 when allowed, 0 when not (reason in *message when given; free() it).
// An unexpected error of the capability model ends the process (status 255).
int check_capture_resolution(int width, int height, char** message);
// Replaces (or with null drops) the capability model; it is otherwise
// built from /etc/VERSIONS on first use.
void set_capability_model(std::unique_ptr<morcaps::Capabilities> model);
