#ifndef TAVCAPTURE_TAVCAPTURE_AUDIOCAPTUREMANAGER_H
#define TAVCAPTURE_TAVCAPTURE_AUDIOCAPTUREMANAGER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "TavCapture/AudioCaptureDelegate.h"
#include "platform/audio_converter.h"
#include "platform/audio_devices.h"
#include "platform/system_log.h"
#include "thread/mutex.h"

// Captures the sound the machine plays. While recording, a stacked
// multi-output device of the default output (its master) and the loopback
// device is the default output, so the user still hears the sound while the
// loopback device receives a copy; an I/O procedure reads the loopback's
// input, converts it to 16-bit and hands it to the delegate. The StreamManager
// holds the one instance for the life of the process.
class AudioCaptureManager {
public:
    static const char* const VIRTUAL_AUDIO_DEVICE_UID;
    static const char* const MULTI_OUTPUT_DEVICE_NAME;
    // The same on every run, so that a device left behind by a run that
    // crashed is found and destroyed.
    static const char* const MULTI_OUTPUT_DEVICE_UID;
    // What every chunk holds: 16-bit signed stereo at 48 kHz, interleaved.
    static const Platform::audio_stream_format_t OUTPUT_FORMAT;

    AudioCaptureManager(std::shared_ptr<Platform::AudioDeviceService> devices,
                        std::shared_ptr<Platform::SystemLog> log);
    // Stops a recording still running (the default output is restored).
    ~AudioCaptureManager();
    AudioCaptureManager(const AudioCaptureManager&) = delete;
    AudioCaptureManager& operator=(const AudioCaptureManager&) = delete;

    // Not owned; it must outlive the recording or be cleared first.
    void setDelegate(AudioCaptureDelegate* delegate) { _delegate = delegate; }
    AudioCaptureDelegate* delegate() const { return _delegate; }

    // Start and stop are serialised. A start does nothing while recording;
    // its failures are logged and the later steps still run. A stop runs
    // whatever the state, and restores the default output saved by the last
    // start.
    void startRecording();
    void stopRecording();
    bool isRunning() const { return _ioProcID != 0; }
    // How many stops have run; a start decided earlier passes the count it
    // saw, and does nothing when a stop has run since.
    uint64_t stopCount() const { return _stops; }
    void startRecordingUnlessStoppedSince(uint64_t stops);

    // The device with that UID by the system's translation; 0 when none.
    Platform::audio_object_id_t audioVirtualAudioDeviceForUID(const std::string& uid);
    // The first device in the system's list with that UID; 0 when none.
    Platform::audio_object_id_t audioDeviceIDForUID(const std::string& uid);
    // The default output's UID; false when there is none.
    bool getDefaultOutputDeviceUID(std::string& uid);
    void activateOutputAudioDeviceWithID(Platform::audio_object_id_t device);
    void setSystemAudioObjectID(Platform::audio_object_id_t device, float volume);
    Platform::audio_status_t getAudioStreamBasicDescription(Platform::audio_object_id_t device,
                                                            Platform::audio_stream_format_t* pOutputFormat);
    // The bytes of one period of `numChannels` times that format.
    static uint32_t calculateBufferSizeWithFramePeriod(double framePeriod, double sampleRate,
                                                       uint32_t bytesPerFrame, uint32_t numChannels);
    Platform::audio_status_t setBufferSizeFrames(uint32_t frames, Platform::audio_object_id_t device);
    void createConverterWithInputFormat(const Platform::audio_stream_format_t& format);
    void disposeConverter();
    // Converts `capacity` input samples (4 bytes each) into as many 16-bit
    // ones; without a converter the output is left as it is.
    void convertInputToInt16WithBuf(const void* input, uint8_t* output, uint32_t capacity);
    // Replaces a multi-output device left by an earlier run with a new one of
    // the master and the second device, made the default output, and starts
    // the I/O procedure on the second device. -1 without a master.
    Platform::audio_status_t createMultiOutputAudioDevice(const std::string* masterUID,
                                                          const std::string& secondDeviceUID,
                                                          const std::string& multiOutUID,
                                                          Platform::audio_object_id_t& audioDeviceID,
                                                          Platform::audio_io_proc_id_t& ioProcID)
        REQUIRES(_recordingMutex);

    // Each waits for a start or stop in progress.
    Platform::audio_object_id_t virtualAudioDevice() const;
    Platform::audio_object_id_t multiOutputAudioDevice() const;
    Platform::audio_object_id_t defaultOutputDevice() const;

private:
    // Called once per I/O cycle on the loopback device's I/O thread.
    static Platform::audio_status_t auidioIOProc(Platform::audio_object_id_t device,
                                                 const Platform::audio_buffer_list_t& input,
                                                 void* clientData);
    void startRecordingLocked() REQUIRES(_recordingMutex);
    // The output to restore at the stop: the default output, or, when that is
    // a multi-output device left by a crashed run, its master or else the
    // first ordinary output.
    bool masterDeviceUID(std::string& uid);
    bool firstOrdinaryOutputUID(std::string& uid);

    const std::shared_ptr<Platform::AudioDeviceService> _devices;
    const std::shared_ptr<Platform::SystemLog> _log;
    // Serialises start and stop, and guards the fields below but the
    // converter, which the I/O procedure reads while it runs. No I/O cycle
    // takes it; a stop holds it while it waits for a cycle in flight.
    mutable Pivrel::Mutex _recordingMutex;
    std::atomic<uint64_t> _stops;
    Platform::audio_object_id_t _virtualAudioDevice GUARDED_BY(_recordingMutex);
    Platform::audio_object_id_t _multiOutputAudioDevice GUARDED_BY(_recordingMutex);
    Platform::audio_object_id_t _defaultOutputDevice GUARDED_BY(_recordingMutex);
    std::atomic<Platform::audio_io_proc_id_t> _ioProcID;
    Platform::audio_stream_format_t _virtualAudioDeviceOutputFormat GUARDED_BY(_recordingMutex);
    std::atomic<AudioCaptureDelegate*> _delegate;
    // Replaced only while no I/O procedure runs.
    std::unique_ptr<Platform::AudioConverter> _converter;
};

#endif
