#ifndef TAVCAPTURE_TAVCAPTURE_AUDIOENCODER_H
#define TAVCAPTURE_TAVCAPTURE_AUDIOENCODER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TavCapture/AudioEncoderDelegate.h"
#include "platform/system_log.h"

struct OpusEncoder;

// Turns the captured PCM (interleaved signed 16-bit stereo at 48 kHz) into
// Opus packets of 5 ms each, with fixed settings: music, narrowband at most,
// constant 160 kbit/s. Calls come one at a time: open before the first
// encode, and destory never while an encode runs.
class AudioEncoder {
public:
    static constexpr int32_t SAMPLE_RATE = 48000;
    static constexpr int32_t CHANNELS = 2;
    // Sample frames per channel in one packet: 5 ms.
    static constexpr int32_t FRAME_SIZE = 240;
    static constexpr size_t FRAME_BYTES = FRAME_SIZE * CHANNELS * 2;
    static constexpr int32_t MAX_PACKET_BYTES = 960;
    // While encoding fails the PCM waits, but never more than one second of
    // it: the oldest whole frames give way.
    static constexpr size_t BUFFER_LIMIT = SAMPLE_RATE * CHANNELS * 2;

    explicit AudioEncoder(std::shared_ptr<Platform::SystemLog> log);
    virtual ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Creates and configures the encoder and an empty buffer; on failure
    // logs "create encoder error" and stays inert.
    void open();
    // Appends the chunk and encodes every complete frame in order, each
    // packet going to the delegate. An encoding error keeps its frame for the
    // next call. Does nothing before open or after a failed one.
    void encode(const uint8_t* data, size_t size);
    void encode(const std::vector<uint8_t>& audioData) { encode(audioData.data(), audioData.size()); }
    void destory();

    // Not owned; it must outlive the encoding or be cleared first.
    void setDelegate(AudioEncoderDelegate* delegate) { _delegate = delegate; }
    AudioEncoderDelegate* delegate() const { return _delegate; }
    bool isOpen() const { return _encoder != nullptr; }
    // The PCM waiting for the next frame.
    size_t bufferedBytes() const { return _audioDataBuffer.size(); }

protected:
    // Encodes one frame; the packet's length, or a negative libopus error.
    virtual int32_t encodeFrame(const int16_t* pcm, uint8_t* packet, int32_t maxBytes);

private:
    // Drops the oldest whole frames beyond the limit, logging the first
    // drop after each frame encoded.
    void limitBuffer();

    OpusEncoder* _encoder;
    std::vector<uint8_t> _audioDataBuffer;
    std::atomic<AudioEncoderDelegate*> _delegate;
    bool _dropLogged;
    const std::shared_ptr<Platform::SystemLog> _log;
};

#endif
