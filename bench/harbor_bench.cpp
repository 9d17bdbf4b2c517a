// Sealing and opening beside the bare cipher on the same bytes, and parsing the largest request the
// desktop accepts. Run: build/bench/harbor_bench

#include "harbor/dictation.h"
#include "harbor/direct_codec.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <string>

namespace {

using namespace harbor;

const double createdAt = 1'700'000'000'000.0;
const Clock::time_point now = timeFromMillisecondsSince1970(createdAt);

Bytes randomKey() {
    Bytes key(32);
    RAND_bytes(key.data(), 32);
    return key;
}

Dictation dictationOfSize(std::size_t textBytes) {
    std::string text;
    text.reserve(textBytes);
    const std::string sentence = "The quick brown fox dictates to the desktop. ";
    while (text.size() < textBytes)
        text += sentence;
    text.resize(textBytes);
    return Dictation("3F2504E0-4F89-11D3-9A0C-0305E82C3301", text, createdAt, "Watch");
}

void BM_SealOpen(benchmark::State& state) {
    auto key = randomKey();
    auto dictation = dictationOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto envelope = DirectCodec::seal(dictation, key, false);
        auto opened = DirectCodec::open<Dictation>(*envelope, key, false);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Seal(benchmark::State& state) {
    auto key = randomKey();
    auto dictation = dictationOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto envelope = DirectCodec::seal(dictation, key, false);
        benchmark::DoNotOptimize(envelope);
    }
}

void BM_Open(benchmark::State& state) {
    auto key = randomKey();
    auto envelope = *DirectCodec::seal(dictationOfSize(static_cast<std::size_t>(state.range(0))), key, false);
    for (auto _ : state) {
        auto opened = DirectCodec::open<Dictation>(envelope, key, false);
        benchmark::DoNotOptimize(opened);
    }
}

// The floor: one AES-256-GCM encryption and one decryption of exactly the plaintext that sealing produces.
void BM_RawEVPEncryptDecrypt(benchmark::State& state) {
    auto key = randomKey();
    std::string plaintext = *encodeJSON(dictationOfSize(static_cast<std::size_t>(state.range(0))));
    auto aad = asBytes(requestLabel);
    Bytes nonce(12), ciphertext(plaintext.size()), decrypted(plaintext.size()), tag(16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int length = 0;
        RAND_bytes(nonce.data(), 12);
        EVP_EncryptInit_ex2(context, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr);
        EVP_EncryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
        EVP_EncryptUpdate(context, ciphertext.data(), &length, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                          static_cast<int>(plaintext.size()));
        EVP_EncryptFinal_ex(context, ciphertext.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data());

        EVP_DecryptInit_ex2(context, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr);
        EVP_DecryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
        EVP_DecryptUpdate(context, decrypted.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size()));
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
        if (EVP_DecryptFinal_ex(context, decrypted.data() + length, &length) != 1)
            throw std::runtime_error("raw decrypt failed");
        benchmark::DoNotOptimize(decrypted.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A request whose body is exactly maxBody bytes: a 65,536-byte text, most of it quotes that JSON doubles.
Bytes maximumRequest(const Bytes& key) {
    const std::size_t plaintextTarget = Request::maxBody - DirectCodec::overhead;
    std::size_t overheadJSON = encodeJSON(Dictation("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "", createdAt))->size();
    std::size_t quotes = plaintextTarget - overheadJSON - Dictation::maxTextBytes;
    std::string text(quotes, '"');
    text.append(Dictation::maxTextBytes - quotes, 'a');
    Dictation dictation("3f2504e0-4f89-11d3-9a0c-0305e82c3301", text, createdAt);
    auto body = *DirectCodec::seal(dictation, key, false);
    if (body.size() != Request::maxBody)
        throw std::runtime_error("maximum request body has " + std::to_string(body.size()) + " bytes");
    std::string head = "POST /v2/dictate HTTP/1.1\r\nHost: desktop.local:8765\r\nContent-Type: "
                       "application/octet-stream\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    Bytes request = toBytes(head);
    request.insert(request.end(), body.begin(), body.end());
    return request;
}

void BM_ParseMaximumRequest(benchmark::State& state) {
    auto key = randomKey();
    auto request = maximumRequest(key);
    for (auto _ : state) {
        auto parsed = Request::parse(request, ByteView(key), now);
        if (!parsed || !*parsed)
            throw std::runtime_error("maximum request refused");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

} // namespace

BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_RawEVPEncryptDecrypt)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Seal)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Open)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ParseMaximumRequest);
// glibc gives the top of the heap back to the system whenever more than 128 KiB lie free there, and a loop
// that frees a few 64 KiB buffers per turn then pays fresh page faults on every turn, which no long-running
// process does once its heap has grown. The floor reuses its buffers and never allocates, so by default the
// heap is kept; MURMELO_BENCH_DEFAULT_HEAP=1 measures with glibc's defaults instead.
int main(int argc, char** argv) {
    bool steadyHeap = std::getenv("MURMELO_BENCH_DEFAULT_HEAP") == nullptr;
    if (steadyHeap)
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::AddCustomContext("heap", steadyHeap ? "kept (M_TRIM_THRESHOLD 64 MiB)" : "glibc defaults");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
