// Printer data on its own: the wire records, zstd compression, the batching
// of the printer-receive thread and the pacing of the printer-send thread,
// driven by a clock the tests set.

#include <zstd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printer_batcher.h"
#include "printer_sender.h"
#include "test_support/run_log.h"
#include "webnet_connection.h"
#include "webnet_printer.h"

namespace {

using bytes_t = std::vector<unsigned char>;

// One millisecond in the units of the injected clocks, so 50 * MS below is a 50 ms batch time.
const uint64_t MS = 1000000;

// The fixed seed gives the same bytes on every run. Random bytes do not shrink under zstd, so the
// batcher passes them on raw and tests can compare them directly.
bytes_t random_bytes(size_t size, unsigned int seed = 7) {
    std::mt19937 engine(seed);
    bytes_t out(size);
    for (unsigned char& byte : out) {
        byte = static_cast<unsigned char>(engine());
    }
    return out;
}

// A block's raw bytes: a block no shorter than its raw length was sent raw.
bytes_t decompressed(const printer_block_data_t& block) {
    // The compressor keeps a result only when it is smaller than its input, so a block whose data
    // is at least raw_length long was never compressed. For example, 3000 'a' bytes shrink below
    // 3000 and take the decompress path.
    if (block.data.size() >= block.raw_length) {
        return block.data;
    }
    bytes_t out;
    // EXPECT_TRUE rather than ASSERT, so a failed decompression is recorded but the (empty) buffer
    // is still returned and compared by the caller.
    EXPECT_TRUE(zstd_decompress_data(block.data.data(), block.data.size(), out, block.raw_length));
    return out;
}

// ---- records -------------------------------------------------------------------------

TEST(PrinterRecords, FieldsTravelBigEndianAtTheirOffsets) {
    // Value-initialised so unused text bytes are zero. The checks below pin the layout: index at
    // 0, text1 at 4, value at 260, address at 262, port at 278 and result at 280.
    printer_install_t install{};
    install.index = 0x01020304;
    install.value = 0x0506;
    install.port = 0x0708;
    install.result = 1;
    std::strcpy(install.text1, "a");
    std::strcpy(install.address, "127.0.0.1");
    // encode rewrites the multi-byte fields in place into big-endian order, so reading the
    // struct's bytes shows the wire image.
    install.encode();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&install);
    EXPECT_EQ(bytes_t(bytes, bytes + 4), (bytes_t{1, 2, 3, 4}));
    EXPECT_EQ(bytes[4], 'a');
    EXPECT_EQ(bytes_t(bytes + 260, bytes + 262), (bytes_t{5, 6}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 262)), "127.0.0.1");
    EXPECT_EQ(bytes_t(bytes + 278, bytes + 281), (bytes_t{7, 8, 1}));
    // decode reverses encode in place; port reading back as 0x0708 shows the round trip.
    install.decode();
    EXPECT_EQ(install.port, 0x0708);

    printer_data_t data{};
    data.printer_index = 1;
    data.connection_id = 2;
    data.length = 3;
    data.raw_length = 0x10000;
    data.forward_type = forward_t::CLOSE;
    data.compressed = 1;
    // The expected 18 bytes are four 4-byte big-endian fields: printer_index, connection_id,
    // length, and raw_length 0x10000 as 0,1,0,0. These are followed by one byte for forward_type,
    // where CLOSE travels as 1, and one byte for compressed.
    data.encode();
    bytes = reinterpret_cast<const unsigned char*>(&data);
    EXPECT_EQ(bytes_t(bytes, bytes + 18), (bytes_t{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 1, 0, 0, 1, 1}));
}

// ---- compression -------------------------------------------------------------------------

TEST(PrinterCompression, CompressesOnlyWhenThatMakesTheBlockSmaller) {
    // Ten random bytes would grow under zstd. The call still succeeds, and output becomes an exact
    // copy of the input, replacing its earlier {9, 9}.
    bytes_t input = random_bytes(10);
    const bytes_t original = input;
    bytes_t output{9, 9};
    EXPECT_TRUE(zstd_compress_data(input, output, 3));
    EXPECT_EQ(output, original);

    // 10000 zero bytes compress to under 100, and the round trip needs the exact raw size to be
    // announced.
    input.assign(10000, 0);
    EXPECT_TRUE(zstd_compress_data(input, output, 3));
    EXPECT_LT(output.size(), 100u);
    bytes_t back;
    ASSERT_TRUE(zstd_decompress_data(output.data(), output.size(), back, 10000));
    EXPECT_EQ(back, bytes_t(10000, 0));

    // Empty input is not an error: the result is an empty output.
    input.clear();
    EXPECT_TRUE(zstd_compress_data(input, output, 3));
    EXPECT_TRUE(output.empty());
}

// Builds a one-shot zstd frame from raw, either declaring its content size or not. This lets the
// tests check that decompression bounds output by the announced length even when the frame gives
// no size of its own.
bytes_t frame_of(const bytes_t& raw, bool with_size) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    // ZSTD_compressBound is the worst-case frame size, so the single ZSTD_e_end call below can
    // finish the frame in this buffer.
    bytes_t out(ZSTD_compressBound(raw.size()));
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{raw.data(), raw.size(), 0};
    // Streamed without a pledged size, the frame declares none.
    if (with_size) {
        ZSTD_CCtx_setPledgedSrcSize(context, raw.size());
    }
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

// A table of frames and announced raw lengths. It checks that decompression succeeds only when the
// output is exactly the announced size and that size is within PRINTER_MAX_RAW_LENGTH.
TEST(PrinterCompression, DecompressionNeedsTheAnnouncedBoundedSize) {
    const bytes_t raw(1000, 'x');
    const bytes_t frame = frame_of(raw, true);
    bytes_t corrupt = frame;
    // Flipping the frame's final byte corrupts its last block.
    corrupt.back() ^= 0xFF;
    const bytes_t unsized = frame_of(raw, false);
    bytes_t unsized_corrupt = unsized;
    unsized_corrupt.back() ^= 0xFF;
    // Frames of exactly the cap and one byte past it, each with and without a declared size, show
    // that the cap holds whether or not the frame states its length.
    const bytes_t at_cap = frame_of(bytes_t(PRINTER_MAX_RAW_LENGTH, 0), true);
    const bytes_t past_cap = frame_of(bytes_t(PRINTER_MAX_RAW_LENGTH + 1, 0), true);
    const bytes_t unsized_at_cap = frame_of(bytes_t(PRINTER_MAX_RAW_LENGTH, 0), false);
    const bytes_t unsized_past_cap = frame_of(bytes_t(PRINTER_MAX_RAW_LENGTH + 1, 0), false);
    const bytes_t not_zstd(frame.size(), 'x');
    struct Case {
        const char* name;
        const bytes_t* frame;  // null: no data
        size_t length;
        uint32_t raw_length;
        bool result;
        size_t produced;
    };
    // Every failing case expects an empty output. Raw length 0 with a payload succeeds with
    // nothing produced, while bytes announced with no data fail.
    const Case cases[] = {
        {"the announced size", &frame, frame.size(), 1000, true, 1000},
        {"one byte less announced", &frame, frame.size(), 999, false, 0},
        {"one byte more announced", &frame, frame.size(), 1001, false, 0},
        {"without its size, the size it yields", &unsized, unsized.size(), 1000, true, 1000},
        {"without its size, one byte less announced", &unsized, unsized.size(), 999, false, 0},
        {"without its size, one byte more announced", &unsized, unsized.size(), 1001, false, 0},
        {"a corrupt frame", &corrupt, corrupt.size(), 1000, false, 0},
        {"a corrupt frame without its size", &unsized_corrupt, unsized_corrupt.size(), 1000, false, 0},
        {"not a zstd frame", &not_zstd, not_zstd.size(), 1000, false, 0},
        {"raw length 0 with a payload", &frame, frame.size(), 0, true, 0},
        {"no data, nothing announced", nullptr, 0, 0, true, 0},
        {"no data, bytes announced", nullptr, 0, 5, false, 0},
        {"length 0, bytes announced", &frame, 0, 5, false, 0},
        {"at the cap", &at_cap, at_cap.size(), PRINTER_MAX_RAW_LENGTH, true, PRINTER_MAX_RAW_LENGTH},
        {"past the cap", &past_cap, past_cap.size(), PRINTER_MAX_RAW_LENGTH + 1, false, 0},
        {"without its size at the cap", &unsized_at_cap, unsized_at_cap.size(), PRINTER_MAX_RAW_LENGTH, true,
         PRINTER_MAX_RAW_LENGTH},
        {"without its size past the cap", &unsized_past_cap, unsized_past_cap.size(),
         PRINTER_MAX_RAW_LENGTH + 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts non-empty to show that a failure clears it and a success replaces it,
        // rather than appending.
        bytes_t out{1, 2, 3};
        EXPECT_EQ(zstd_decompress_data(c.frame ? c.frame->data() : nullptr, c.length, out, c.raw_length),
                  c.result);
        EXPECT_EQ(out.size(), c.produced);
    }
    // The table checks only sizes, so the unsized frame's content is compared here.
    bytes_t out;
    ASSERT_TRUE(zstd_decompress_data(unsized.data(), unsized.size(), out, 1000));
    EXPECT_EQ(out, raw);
}

// ---- batching -------------------------------------------------------------------------------

class BatcherTest : public ::testing::Test {
protected:
    // raw_length equals the data size, so each block looks uncompressed to the batcher.
    printer_block_data_t block(forward_t type, const bytes_t& data = {}) {
        printer_block_data_t out;
        out.forward_type = type;
        out.data = data;
        out.raw_length = static_cast<uint32_t>(data.size());
        return out;
    }

    // Wraps the blocks in a queue keyed by one connection, as the receive thread would hand them
    // over.
    void add(const printer_id_t& id, std::vector<printer_block_data_t> blocks) {
        printer_queue_t taken;
        for (auto& b : blocks) {
            taken[id].push_back(std::move(b));
        }
        batcher.add(taken, settings, running);
    }

    // The blocks passed on so far for the connection.
    std::list<printer_block_data_t> output(const printer_id_t& id) {
        // take_output hands over only what was passed on since the previous call. This is why each
        // check below sees only the newest blocks.
        printer_queue_t out = batcher.take_output();
        return out[id];
    }

    std::atomic<bool> running{true};
    uint64_t now = 10 * 1000 * MS;
    // The batcher reads time through this lambda, so tests move time by changing now instead of
    // sleeping.
    PrinterBatcher batcher{[this] { return now; }};
    printer_batch_settings_t settings;
    const printer_id_t id{100, 0, 1};
};

// Trace with a 1000-byte limit: OPEN passes at once, while 400 + 400 = 800 bytes wait. The third
// 400 makes 1200, which passes as one raw 1200-byte block. The last 400 is under the limit but
// still leaves ahead of CLOSE, so order is kept.
TEST_F(BatcherTest, DataPassesOnAtTheByteLimitAndNeverOvertakesOpenOrClose) {
    settings.bytes = 1000;
    settings.time = 50 * MS;
    const bytes_t parts[] = {random_bytes(400, 1), random_bytes(400, 2), random_bytes(400, 3),
                             random_bytes(400, 4)};
    add(id, {block(forward_t::OPEN), block(forward_t::DATA, parts[0]), block(forward_t::DATA, parts[1])});
    auto out = output(id);
    ASSERT_EQ(out.size(), 1u);  // 800 bytes wait
    EXPECT_EQ(out.front().forward_type, forward_t::OPEN);

    add(id, {block(forward_t::DATA, parts[2])});  // 1200: past the limit
    out = output(id);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().raw_length, 1200u);
    bytes_t joined = parts[0];
    joined.insert(joined.end(), parts[1].begin(), parts[1].end());
    joined.insert(joined.end(), parts[2].begin(), parts[2].end());
    EXPECT_EQ(out.front().data, joined);  // random: sent raw

    add(id, {block(forward_t::DATA, parts[3]), block(forward_t::CLOSE)});
    out = output(id);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front().forward_type, forward_t::DATA);
    EXPECT_EQ(out.front().data, parts[3]);
    EXPECT_EQ(out.back().forward_type, forward_t::CLOSE);
}

// On the first round the byte limit is 0; on the second the time is 0. Either way the 10- and
// 20-byte blocks come out separately, unjoined.
TEST_F(BatcherTest, ByteLimitOrTimeOfZeroPassesEveryBlockOnItsOwn) {
    for (int limit = 0; limit < 2; ++limit) {
        settings.bytes = limit == 0 ? 0 : 1000000;
        settings.time = limit == 0 ? 50 * MS : 0;
        add(id, {block(forward_t::DATA, bytes_t(10, 1)), block(forward_t::DATA, bytes_t(20, 2))});
        auto out = output(id);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out.front().raw_length, 10u);
        EXPECT_EQ(out.back().raw_length, 20u);
    }
}

// The batch waits at 49 ms and passes at 50 ms. Its 3000 'a' bytes compress, so the data is
// shorter than raw_length. The connection stays tracked until another 50 ms pass with no data (not
// idle at 99 ms, idle at 100 ms).
TEST_F(BatcherTest, OldBatchIsPassedOnCompressedThenTheIdleConnectionIsForgotten) {
    settings.bytes = 65536;
    settings.time = 50 * MS;
    add(id, {block(forward_t::DATA, bytes_t(3000, 'a'))});
    now += 49 * MS;
    batcher.age(settings, running);
    EXPECT_TRUE(output(id).empty());
    EXPECT_FALSE(batcher.idle());

    now += 1 * MS;
    batcher.age(settings, running);
    auto out = output(id);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().raw_length, 3000u);
    EXPECT_LT(out.front().data.size(), 3000u);
    EXPECT_EQ(decompressed(out.front()), bytes_t(3000, 'a'));

    now += 49 * MS;
    batcher.age(settings, running);
    EXPECT_FALSE(batcher.idle());
    now += 1 * MS;
    batcher.age(settings, running);
    EXPECT_TRUE(batcher.idle());
    EXPECT_TRUE(output(id).empty());
}

// No age call is made here: data arriving 60 ms after a 50 ms batch started joins it, and the
// whole 200 bytes are passed on during add.
TEST_F(BatcherTest, DataArrivingAfterTheBatchTimePassesTheBatchOn) {
    settings.bytes = 65536;
    settings.time = 50 * MS;
    add(id, {block(forward_t::DATA, bytes_t(100, 'a'))});
    now += 60 * MS;
    add(id, {block(forward_t::DATA, bytes_t(100, 'b'))});
    auto out = output(id);
    ASSERT_EQ(out.size(), 1u);
    bytes_t expected(100, 'a');
    expected.insert(expected.end(), 100, 'b');
    EXPECT_EQ(decompressed(out.front()), expected);
}

// ---- sending -----------------------------------------------------------------------------------

class SenderTest : public ::testing::Test {
protected:
    // One record per call of the send callback, holding the session it went to and the block's
    // data size.
    struct sent_t {
        webnet_connection_t* session;
        printer_id_t id;
        forward_t type;
        size_t size;
    };

    // Blocks are routed to the session whose access_key matches the first field of the printer id:
    // 100 reaches first, 200 reaches second.
    SenderTest() {
        first.access_key = 100;
        second.access_key = 200;
        sessions = {&first, &second};
    }

    void queue(const printer_id_t& id, forward_t type, size_t size, int count = 1) {
        for (int i = 0; i < count; ++i) {
            printer_block_data_t block;
            block.forward_type = type;
            block.data.assign(size, 0);
            // raw_length is twice the data size, so the blocks look compressed. The pacing below
            // counts data bytes: four 30,000-byte blocks are 120,000 bytes.
            block.raw_length = static_cast<uint32_t>(size * 2);
            taken[id].push_back(std::move(block));
        }
    }

    // A budget of 0 selects unpaced sending. taken is cleared afterwards, so blocks the sender
    // held back live only inside the sender and are not queued again. Returns how many blocks this
    // pass sent.
    size_t pass(uint32_t budget) {
        const size_t before = sent.size();
        if (budget == 0) {
            sender.send_unpaced(taken, sessions, running);
        } else {
            sender.send_paced(taken, sessions, budget, running);
        }
        taken.clear();
        return sent.size() - before;
    }

    webnet_connection_t first;
    webnet_connection_t second;
    std::vector<webnet_connection_t*> sessions;
    printer_queue_t taken;
    std::vector<sent_t> sent;
    std::atomic<bool> running{true};
    uint64_t now = 10 * PrinterSender::SECOND;
    // The sender gets the test clock and a callback that records each block instead of writing to
    // a socket.
    PrinterSender sender{
        [this] { return now; },
        [this](webnet_connection_t* session, const printer_id_t& id, const printer_block_data_t& b) {
            sent.push_back({session, id, b.forward_type, b.data.size()});
        }};
};

// Id 300 has no session, so its block is dropped. The five sends are OPEN, three DATA and CLOSE of
// id 200, all to second and in queue order.
TEST_F(SenderTest, UnpacedSendsToTheOwnersSessionInOrderAndDropsDepartedOwners) {
    const printer_id_t mine{200, 0, 1};
    const printer_id_t gone{300, 0, 1};
    queue(mine, forward_t::OPEN, 0);
    queue(mine, forward_t::DATA, 10, 3);
    queue(mine, forward_t::CLOSE, 0);
    queue(gone, forward_t::DATA, 10);
    EXPECT_EQ(pass(0), 5u);
    for (const sent_t& s : sent) {
        EXPECT_EQ(s.session, &second);
    }
    EXPECT_EQ(sent.front().type, forward_t::OPEN);
    EXPECT_EQ(sent.back().type, forward_t::CLOSE);
    EXPECT_FALSE(sender.holding());
}

// A block is sent while the controller's spent bytes are under the budget. 90,000 < 100,000 lets a
// fourth block go, reaching 120,000, which earns 1.2 s of waiting for 100,000 per second. The
// remaining six are held.
TEST_F(SenderTest, PacedBudgetSendsFourThenFourThenTwoBlocks) {
    const printer_id_t id{100, 0, 1};
    queue(id, forward_t::DATA, 30000, 10);
    EXPECT_EQ(pass(100000), 4u);  // 120,000 bytes: the next step 1.2 s on
    EXPECT_TRUE(sender.holding());
    EXPECT_EQ(sender.wait(), PrinterSender::SECOND);  // a pass at least every second

    now += 1199 * MS;
    EXPECT_EQ(pass(100000), 0u);
    // wait is the time left until the next step: 1200 - 1199 = 1 ms.
    EXPECT_EQ(sender.wait(), 1 * MS);
    now += 1 * MS;
    EXPECT_EQ(pass(100000), 4u);
    now += 1200 * MS;
    EXPECT_EQ(pass(100000), 2u);
    EXPECT_FALSE(sender.holding());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].size, 30000u);
    }
}

// a and b share access key 100, so they share one budget. a's two 600-byte blocks reach 1200, so b
// is carried. Key 200 has its own budget and still sends.
TEST_F(SenderTest, PacingIsPerControllerAcrossItsConnectionsAndCarriedBlocksGoFirst) {
    const printer_id_t a{100, 0, 1};
    const printer_id_t b{100, 1, 1};
    const printer_id_t other{200, 0, 1};
    queue(a, forward_t::DATA, 600, 2);  // 1,200 of a budget of 1,000
    queue(b, forward_t::DATA, 600);
    queue(other, forward_t::DATA, 600);
    EXPECT_EQ(pass(1000), 3u);  // two of a; b waits; the other controller is not held back
    EXPECT_EQ(sent[2].id.access_key, 200u);

    // After 1.2 s the carried 600-byte block of b goes before this newer 10-byte one.
    queue(b, forward_t::DATA, 10);  // newer than the carried block
    now += 1200 * MS;
    EXPECT_EQ(pass(1000), 2u);
    EXPECT_EQ(sent[3].size, 600u);
    EXPECT_EQ(sent[4].size, 10u);
}

// Two 1000-byte blocks with a budget of 1000: after the first, spent equals the budget, so the
// second waits 1 s. After ten idle seconds the next step starts from the current time, so three
// new blocks send nothing until another second passes.
TEST_F(SenderTest, IdleControllerSendsAtOnceAndGetsAtMostOneSecondOfCatchUp) {
    const printer_id_t id{100, 0, 1};
    queue(id, forward_t::DATA, 1000, 2);
    EXPECT_EQ(pass(1000), 1u);  // next step 1 s on
    now += 10 * PrinterSender::SECOND;
    EXPECT_EQ(pass(1000), 1u);
    // Back at now: a burst is not owed the ten idle seconds.
    queue(id, forward_t::DATA, 1000, 3);
    EXPECT_EQ(pass(1000), 0u);
    now += PrinterSender::SECOND;
    EXPECT_EQ(pass(1000), 1u);
}

TEST_F(SenderTest, PacedBlocksOfADepartedControllerAreDropped) {
    const printer_id_t id{100, 0, 1};
    queue(id, forward_t::DATA, 30000, 10);
    EXPECT_EQ(pass(100000), 4u);
    // Removing the owner's session means the six held blocks are dropped at the next pass instead
    // of being sent.
    sessions = {&second};
    now += 1200 * MS;
    EXPECT_EQ(pass(100000), 0u);
    EXPECT_FALSE(sender.holding());
}

// RunLog captures the log. Two DATA blocks, each with 10 data bytes and a raw_length of 20, give
// times 2, size 40 (raw) and flow 20 (data). Cost is the 1.5 s between OPEN and CLOSE.
TEST_F(SenderTest, CloseBlockLogsTheConnectionsStatistics) {
    RunLog log;
    const printer_id_t id{100, 2, 3};
    queue(id, forward_t::OPEN, 0);
    queue(id, forward_t::DATA, 10, 2);
    pass(0);
    now += 1500 * MS;
    queue(id, forward_t::CLOSE, 0);
    pass(0);
    EXPECT_TRUE(
        log.contains("printer forward connection (100 - 2 - 3) disconnect, printer recv: times (2), "
                     "size (40), flow (20), cost (1.500s)"));
}

}  // namespace
