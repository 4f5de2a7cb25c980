/*
 * Captures system sound by making a stacked multi-output device the default output.
 * startRecordingLocked finds the loopback device, sets its volume, reads its stream format and
 * builds a converter from that format to OUTPUT_FORMAT, then saves the output to restore. It then
 * has createMultiOutputAudioDevice build the aggregate, size the loopback buffer, install and
 * start auidioIOProc, and make the aggregate the default output. Each I/O cycle, auidioIOProc
 * converts the loopback's first buffer into a new 16-bit chunk and hands it to the delegate
 * without taking _recordingMutex. stopRecording undoes the setup: it counts the stop, destroys the
 * I/O procedure before disposing of the converter that procedure reads, destroys the aggregate and
 * restores the saved output.
 */
#include "TavCapture/AudioCaptureManager.h"

#include <cstdio>
#include <utility>

using Platform::audio_object_id_t;
using Platform::audio_status_t;

// Translated by startRecordingLocked to find the loopback device, and compared in
// firstOrdinaryOutputUID so the loopback is never picked as the output to restore.
const char* const AudioCaptureManager::VIRTUAL_AUDIO_DEVICE_UID = "TavrineAudioDriver2ch_UID";
const char* const AudioCaptureManager::MULTI_OUTPUT_DEVICE_NAME = "Tavrine Multi-Output Device";
// Compared with the default output in masterDeviceUID, and any device with it is destroyed before
// a new aggregate is created.
const char* const AudioCaptureManager::MULTI_OUTPUT_DEVICE_UID = "com.tavrine.host.multi-output-device";
const Platform::audio_stream_format_t AudioCaptureManager::OUTPUT_FORMAT = {
    48000.0,
    Platform::AUDIO_FORMAT_LINEAR_PCM,
    Platform::AUDIO_FORMAT_FLAG_SIGNED_INTEGER | Platform::AUDIO_FORMAT_FLAG_PACKED,
    4,
    1,
    4,
    2,
    16,
    0};

namespace {

// The loopback device's I/O cycle lasts half of this many milliseconds.
const double FRAME_PERIOD_MS = 5.0;

}  // namespace

// Every device ID and the I/O procedure ID start at 0, which each method reads as "none", so
// isRunning is false until a start installs the I/O procedure.
AudioCaptureManager::AudioCaptureManager(std::shared_ptr<Platform::AudioDeviceService> devices,
                                         std::shared_ptr<Platform::SystemLog> log)
    : _devices(std::move(devices)),
      _log(std::move(log)),
      _stops(0),
      _virtualAudioDevice(0),
      _multiOutputAudioDevice(0),
      _defaultOutputDevice(0),
      _ioProcID(0),
      _virtualAudioDeviceOutputFormat{},
      _delegate(nullptr) {}

// stopRecording takes the mutex itself; the stop runs only when an I/O procedure ID is still set.
AudioCaptureManager::~AudioCaptureManager() {
    if (isRunning()) {
        stopRecording();
    }
}

// Asks the service to translate the UID, unlike audioDeviceIDForUID, which scans the device list;
// a failure is logged and becomes 0.
audio_object_id_t AudioCaptureManager::audioVirtualAudioDeviceForUID(const std::string& uid) {
    audio_object_id_t device = 0;
    const audio_status_t status = _devices->translate_uid(uid, device);
    if (status != Platform::AUDIO_NO_ERROR) {
        _log->log("Error translating UID to device ID: %d", int(status));
        return 0;
    }
    return device;
}

audio_object_id_t AudioCaptureManager::audioDeviceIDForUID(const std::string& uid) {
    std::vector<audio_object_id_t> devices;
    const audio_status_t status = _devices->devices(devices);
    if (status != Platform::AUDIO_NO_ERROR) {
        _log->log("Error getting audio devices: %d", int(status));
        return 0;
    }
    // A device whose UID cannot be read is logged and skipped, and the scan goes on; the first
    // match wins.
    for (audio_object_id_t device : devices) {
        std::string deviceUID;
        const audio_status_t uidStatus = _devices->device_uid(device, deviceUID);
        if (uidStatus != Platform::AUDIO_NO_ERROR) {
            _log->log("Error getting audio device UID: %d", int(uidStatus));
        } else if (deviceUID == uid) {
            return device;
        }
    }
    return 0;
}

bool AudioCaptureManager::getDefaultOutputDeviceUID(std::string& uid) {
    audio_object_id_t device = 0;
    // Either of the two queries failing logs and returns false.
    audio_status_t status = _devices->default_output(device);
    if (status != Platform::AUDIO_NO_ERROR) {
        _log->log("Error getting default output device: %d", int(status));
        return false;
    }
    status = _devices->device_uid(device, uid);
    if (status != Platform::AUDIO_NO_ERROR) {
        _log->log("Error getting default output device UID: %d", int(status));
        return false;
    }
    return true;
}

void AudioCaptureManager::activateOutputAudioDeviceWithID(audio_object_id_t device) {
    // The status of setting the default output is not looked at.
    _devices->set_default_output(device);
}

void AudioCaptureManager::setSystemAudioObjectID(audio_object_id_t device, float volume) {
    // The result is reported on stdout rather than through the log, and is not returned.
    const audio_status_t status = _devices->set_output_volume(device, volume);
    if (status == Platform::AUDIO_NO_ERROR) {
        std::printf("Volume set successfully\n");
    } else {
        std::printf("Failed to set volume: %d\n", int(status));
    }
    std::fflush(stdout);
}

audio_status_t AudioCaptureManager::getAudioStreamBasicDescription(
    audio_object_id_t device, Platform::audio_stream_format_t* pOutputFormat) {
    // A null destination yields -1 without querying the device.
    if (pOutputFormat == nullptr) {
        return -1;
    }
    const audio_status_t status = _devices->output_stream_format(device, *pOutputFormat);
    if (status != Platform::AUDIO_NO_ERROR) {
        std::printf("Failed to get input stream format: %d\n", int(status));
        std::fflush(stdout);
    }
    return status;
}

uint32_t AudioCaptureManager::calculateBufferSizeWithFramePeriod(double framePeriod, double sampleRate,
                                                                 uint32_t bytesPerFrame,
                                                                 uint32_t numChannels) {
    // Truncates to whole frames: 5.0 ms at 48000 Hz gives 240 frames, and 4 bytes per frame with 1
    // channel gives 960 bytes; 5.0 ms at 44100 Hz gives 220.5, cut to 220.
    const uint32_t frames = static_cast<uint32_t>(framePeriod * sampleRate / 1000.0);
    return frames * bytesPerFrame * numChannels;
}

audio_status_t AudioCaptureManager::setBufferSizeFrames(uint32_t frames, audio_object_id_t device) {
    const audio_status_t status = _devices->set_buffer_frame_size(device, frames);
    if (status != Platform::AUDIO_NO_ERROR) {
        _log->log("Failed to set buffer size: %d", int(status));
    }
    return status;
}

void AudioCaptureManager::createConverterWithInputFormat(const Platform::audio_stream_format_t& format) {
    // A failure is only logged, and the start goes on with its later steps.
    const audio_status_t status = Platform::AudioConverter::create(format, OUTPUT_FORMAT, _converter);
    if (status != Platform::AUDIO_NO_ERROR) {
        _log->log("Error in AudioConverterNew: %d", int(status));
    }
}

// stopRecording calls this only after destroy_io_proc, so no I/O cycle is reading the converter
// when it is reset. The log line appears only when a converter existed.
void AudioCaptureManager::disposeConverter() {
    if (_converter) {
        _converter.reset();
        _log->log("AudioConverterDispose");
    }
}

void AudioCaptureManager::convertInputToInt16WithBuf(const void* input, uint8_t* output, uint32_t capacity) {
    if (!_converter) {
        _log->log("Audio converter is not initialized");
        return;
    }
    // Input is 4 bytes per sample and output 2: 480 samples read 1920 bytes and may write 960. The
    // size written back is not used, and the caller's chunk keeps its full length.
    uint32_t outputSize = capacity * 2;
    const audio_status_t status = _converter->convert_buffer(input, capacity * 4, output, outputSize);
    if (status != Platform::AUDIO_NO_ERROR) {
        _log->log("Error in AudioConverterConvertBuffer: %d", int(status));
    }
}

audio_status_t AudioCaptureManager::auidioIOProc(audio_object_id_t /*device*/,
                                                 const Platform::audio_buffer_list_t& input,
                                                 void* clientData) {
    // clientData is the `this` that createMultiOutputAudioDevice passed to create_io_proc.
    auto* self = static_cast<AudioCaptureManager*>(clientData);
    // A cycle with no buffers calls no delegate.
    if (input.count == 0 || input.buffers == nullptr) {
        return Platform::AUDIO_NO_ERROR;
    }
    const Platform::audio_buffer_t& buffer = input.buffers[0];
    // Only the first buffer is read: 1920 bytes give 480 samples and a 960-byte chunk. The chunk
    // starts zeroed, so it holds zeros where no conversion happens.
    const uint32_t samples = buffer.size / 4;
    std::vector<uint8_t> chunk(size_t(samples) * 2, 0);
    self->convertInputToInt16WithBuf(buffer.data, chunk.data(), samples);
    // The atomic delegate is loaded once, so clearing it mid-cycle cannot change the pointer
    // between the test and the call.
    if (AudioCaptureDelegate* delegate = self->_delegate) {
        delegate->audioCaptureManagerAudioData(self, chunk);
    }
    return Platform::AUDIO_NO_ERROR;
}

bool AudioCaptureManager::firstOrdinaryOutputUID(std::string& uid) {
    std::vector<audio_object_id_t> devices;
    if (_devices->devices(devices) != Platform::AUDIO_NO_ERROR) {
        return false;
    }
    for (audio_object_id_t device : devices) {
        std::string master;
        uint32_t channels = 0;
        // The tests run in order, each only when the one before passes. A device qualifies when
        // asking for its aggregate master fails, it has at least one output channel, and its UID
        // can be read and is not the loopback's. uid is overwritten by each UID read, so it may be
        // changed even when false is returned.
        if (_devices->aggregate_master(device, master) != Platform::AUDIO_NO_ERROR &&
            _devices->output_channel_count(device, channels) == Platform::AUDIO_NO_ERROR && channels > 0 &&
            _devices->device_uid(device, uid) == Platform::AUDIO_NO_ERROR &&
            uid != VIRTUAL_AUDIO_DEVICE_UID) {
            return true;
        }
    }
    return false;
}

bool AudioCaptureManager::masterDeviceUID(std::string& uid) {
    if (!getDefaultOutputDeviceUID(uid)) {
        return false;
    }
    // Any default output other than this code's multi-output device is restored unchanged.
    if (uid != MULTI_OUTPUT_DEVICE_UID) {
        return true;
    }
    // Restoring the leftover would leave the default output without a device once it is destroyed.
    const audio_object_id_t leftover = audioDeviceIDForUID(uid);
    std::string master;
    // The leftover's master is used only if it is non-empty, is not the multi-output UID itself,
    // and is still in the device list.
    if (_devices->aggregate_master(leftover, master) == Platform::AUDIO_NO_ERROR && !master.empty() &&
        master != MULTI_OUTPUT_DEVICE_UID && audioDeviceIDForUID(master) != 0) {
        uid = master;
        return true;
    }
    return firstOrdinaryOutputUID(uid);
}

audio_status_t AudioCaptureManager::createMultiOutputAudioDevice(const std::string* masterUID,
                                                                 const std::string& secondDeviceUID,
                                                                 const std::string& multiOutUID,
                                                                 audio_object_id_t& audioDeviceID,
                                                                 Platform::audio_io_proc_id_t& ioProcID) {
    // Runs before the master check, so a leftover device with the fixed UID is destroyed even when
    // nothing new is created.
    if (const audio_object_id_t leftover = audioDeviceIDForUID(multiOutUID)) {
        _devices->destroy_aggregate(leftover);
    }
    // Without a master nothing is created, and the default output and the caller's ID arguments
    // are left unchanged.
    if (masterUID == nullptr) {
        return -1;
    }
    Platform::aggregate_description_t description;
    description.name = MULTI_OUTPUT_DEVICE_NAME;
    description.uid = multiOutUID;
    description.subdevices = {*masterUID, secondDeviceUID};
    description.master = *masterUID;
    description.stacked = true;
    audio_object_id_t multiOutput = 0;
    // The creation status is not checked; the later steps run regardless.
    _devices->create_aggregate(description, multiOutput);

    // Looks the loopback up again by the second UID, overwriting what startRecordingLocked stored.
    _virtualAudioDevice = audioVirtualAudioDeviceForUID(secondDeviceUID);
    const Platform::audio_stream_format_t& format = _virtualAudioDeviceOutputFormat;
    // The format is the one startRecordingLocked read. With 48000 Hz, 4 bytes per frame and 2
    // channels, this gives 240 × 4 × 2 = 1920, halved to 960.
    setBufferSizeFrames(
        calculateBufferSizeWithFramePeriod(FRAME_PERIOD_MS, format.sample_rate, format.bytes_per_frame,
                                           format.channels_per_frame) /
            2,
        _virtualAudioDevice);
    Platform::audio_io_proc_id_t procID = 0;
    // ioProcID is set only when creation succeeds. If starting then fails, it stays set, so
    // isRunning is true and a stop destroys the procedure.
    audio_status_t status = _devices->create_io_proc(_virtualAudioDevice, &auidioIOProc, this, procID);
    if (status == Platform::AUDIO_NO_ERROR) {
        ioProcID = procID;
        status = _devices->start_io_proc(_virtualAudioDevice, procID);
    }
    // The aggregate becomes the default output even when the I/O procedure could not be created or
    // started.
    audioDeviceID = multiOutput;
    activateOutputAudioDeviceWithID(multiOutput);
    return status;
}

audio_object_id_t AudioCaptureManager::virtualAudioDevice() const {
    // Taking the mutex makes the reader wait for a start or stop in progress.
    Pivrel::MutexLock lock(_recordingMutex);
    return _virtualAudioDevice;
}

audio_object_id_t AudioCaptureManager::multiOutputAudioDevice() const {
    Pivrel::MutexLock lock(_recordingMutex);
    return _multiOutputAudioDevice;
}

audio_object_id_t AudioCaptureManager::defaultOutputDevice() const {
    Pivrel::MutexLock lock(_recordingMutex);
    return _defaultOutputDevice;
}

void AudioCaptureManager::startRecording() {
    Pivrel::MutexLock lock(_recordingMutex);
    startRecordingLocked();
}

void AudioCaptureManager::startRecordingUnlessStoppedSince(uint64_t stops) {
    Pivrel::MutexLock lock(_recordingMutex);
    // For example, a caller that read a count of 3 and passes it back is refused once a stop has
    // raised the count to 4. stopRecording increments under the same mutex, so no stop can slip in
    // between this check and the start.
    if (_stops == stops) {
        startRecordingLocked();
    }
}

void AudioCaptureManager::startRecordingLocked() {
    // A second start would otherwise rebuild the aggregate and install a second I/O procedure.
    if (isRunning()) {
        return;
    }
    _virtualAudioDevice = audioVirtualAudioDeviceForUID(VIRTUAL_AUDIO_DEVICE_UID);
    // The loopback is set to full volume.
    setSystemAudioObjectID(_virtualAudioDevice, 1.0f);
    // Zeroed first so a failed format query leaves zeros, not the previous start's format.
    _virtualAudioDeviceOutputFormat = Platform::audio_stream_format_t{};
    getAudioStreamBasicDescription(_virtualAudioDevice, &_virtualAudioDeviceOutputFormat);
    createConverterWithInputFormat(_virtualAudioDeviceOutputFormat);
    std::string masterUID;
    const bool hasMaster = masterDeviceUID(masterUID);
    // Saved before the aggregate becomes the default output. It is 0 when no output was found, and
    // then a stop restores nothing.
    _defaultOutputDevice = hasMaster ? audioDeviceIDForUID(masterUID) : 0;
    // The current value goes in; createMultiOutputAudioDevice writes it only after passing its
    // master check.
    audio_object_id_t multiOutput = _multiOutputAudioDevice;
    Platform::audio_io_proc_id_t procID = 0;
    // The status is not looked at; the header's start contract only logs failures.
    createMultiOutputAudioDevice(hasMaster ? &masterUID : nullptr, VIRTUAL_AUDIO_DEVICE_UID,
                                 MULTI_OUTPUT_DEVICE_UID, multiOutput, procID);
    _multiOutputAudioDevice = multiOutput;
    _ioProcID = procID;
    std::printf("Recording started...\n");
    std::fflush(stdout);
}

void AudioCaptureManager::stopRecording() {
    Pivrel::MutexLock lock(_recordingMutex);
    // Counted first, and under the mutex, so any start decided before this stop is refused by
    // startRecordingUnlessStoppedSince.
    ++_stops;
    if (_ioProcID != 0 && _virtualAudioDevice != 0) {
        // Returns once no I/O cycle uses the converter any more.
        _devices->destroy_io_proc(_virtualAudioDevice, _ioProcID);
        _ioProcID = 0;
    }
    // Must follow destroy_io_proc, since the I/O procedure reads the converter without the mutex.
    disposeConverter();
    if (_multiOutputAudioDevice != 0) {
        _devices->destroy_aggregate(_multiOutputAudioDevice);
    }
    if (_defaultOutputDevice != 0) {
        // Restores the output saved by the last start, not one read now.
        activateOutputAudioDeviceWithID(_defaultOutputDevice);
    }
    std::printf("Recording stop\n");
    std::fflush(stdout);
}
