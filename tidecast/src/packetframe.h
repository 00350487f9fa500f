#pragma once

#include <QByteArray>

#include <cstdint>

namespace tidecast {

// Binary message layout: a 12-byte big-endian header, then the payload.
constexpr int frameHeaderSize = 12;
constexpr int8_t frameKindVideo = 1;
constexpr int8_t frameKindOther = 65;

// One message for a packet: header size, kind (video when the stream index
// is the chosen video track, -1 matching -1), the index's low 8 bits, the
// presentation time in microseconds, then the bytes unchanged.
QByteArray framePacket(int64_t pts, unsigned streamIndex, int videoTrack, const uint8_t* data, int size);
// The same message written into `message`, whose buffer it reuses when it is large enough.
void framePacket(QByteArray& message, int64_t pts, unsigned streamIndex, int videoTrack, const uint8_t* data,
                 int size);

} // namespace tidecast
