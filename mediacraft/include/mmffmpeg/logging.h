// Routes FFmpeg's log messages of the whole process into liblog.
#pragma once

// Call once after start-up; calling again installs the same bridge again.
void ffmpeg_enable_logging();
