/*
 * Buffers captured PCM and cuts it into 960-byte frames (240 samples × 2 channels × 2 bytes) for
 * libopus. open creates the encoder, and each encode appends to _audioDataBuffer, encodes whole
 * frames front to back, and hands each packet to the delegate. It then erases what was consumed
 * and trims the rest to BUFFER_LIMIT. destory frees the encoder and the buffer's storage.
 */
#include "TavCapture/AudioEncoder.h"

#include <opus/opus.h>

#include <cstring>

AudioEncoder::AudioEncoder(std::shared_ptr<Platform::SystemLog> log)
    : _encoder(nullptr), _delegate(nullptr), _dropLogged(false), _log(std::move(log)) {}

AudioEncoder::~AudioEncoder() { destory(); }

void AudioEncoder::open() {
    int error = OPUS_OK;
    _encoder = opus_encoder_create(SAMPLE_RATE, CHANNELS, OPUS_APPLICATION_AUDIO, &error);
    if (_encoder == nullptr || error != OPUS_OK) {
        // Reset so a failure that still returned an encoder leaves the object closed for encode
        // and isOpen.
        _encoder = nullptr;
        _log->log("create encoder error");
        return;
    }
    opus_encoder_ctl(_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(_encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_NARROWBAND));
    opus_encoder_ctl(_encoder, OPUS_SET_VBR(0));
    opus_encoder_ctl(_encoder, OPUS_SET_BITRATE(160000));
    _audioDataBuffer.clear();
}

void AudioEncoder::destory() {
    if (_encoder != nullptr) {
        opus_encoder_destroy(_encoder);
        _encoder = nullptr;
        std::vector<uint8_t>().swap(_audioDataBuffer);
    }
}

int32_t AudioEncoder::encodeFrame(const int16_t* pcm, uint8_t* packet, int32_t maxBytes) {
    return opus_encode(_encoder, pcm, FRAME_SIZE, packet, maxBytes);
}

void AudioEncoder::encode(const uint8_t* data, size_t size) {
    if (_encoder == nullptr) {
        return;
    }
    if (size > 0) {
        _audioDataBuffer.insert(_audioDataBuffer.end(), data, data + size);
    }
    size_t used = 0;
    int16_t pcm[FRAME_BYTES / 2];
    uint8_t packet[MAX_PACKET_BYTES];
    // The bytes already used are skipped by offset, and one erase after the loop removes them all.
    while (_audioDataBuffer.size() - used >= FRAME_BYTES) {
        std::memcpy(pcm, _audioDataBuffer.data() + used, FRAME_BYTES);
        std::memset(packet, 0, sizeof(packet));
        const int32_t length = encodeFrame(pcm, packet, MAX_PACKET_BYTES);
        if (length <= 0) {
            break;  // the frame waits for the next call
        }
        // Clearing the flag lets the next drop log again.
        _dropLogged = false;
        if (AudioEncoderDelegate* delegate = _delegate) {
            delegate->audioEncoderDidEncoder(this, packet, length);
        }
        used += FRAME_BYTES;
    }
    _audioDataBuffer.erase(_audioDataBuffer.begin(), _audioDataBuffer.begin() + used);
    limitBuffer();
}

void AudioEncoder::limitBuffer() {
    if (_audioDataBuffer.size() <= BUFFER_LIMIT) {
        return;
    }
    // Rounds the excess up to whole frames so the buffer stays frame-aligned: 192500 bytes are 500
    // over the 192000 limit, so one 960-byte frame is dropped, leaving 191540.
    const size_t frames = (_audioDataBuffer.size() - BUFFER_LIMIT + FRAME_BYTES - 1) / FRAME_BYTES;
    _audioDataBuffer.erase(_audioDataBuffer.begin(), _audioDataBuffer.begin() + frames * FRAME_BYTES);
    if (!_dropLogged) {
        _dropLogged = true;
        _log->log("audio encoding fails: dropping the oldest sound beyond one second");
    }
}
