// Known-answer vectors of the key vault, computed once outside this code base
// with Python's hashlib.blake2b (unkeyed, digest_size as the piece's length)
// and PyNaCl's SecretBox (the authenticator followed by the encrypted
// payload). Every value is written out in hexadecimal.
//
// Inputs: the serial file, the interface count and MAC address lines, a
// processor information text (two frequency lines and two bogomips lines
// among others), a processor signature with a 48-byte brand buffer whose
// text ends at its first NUL (bytes after it must not count), and the payload
// byte i = (i * 13 + 5) mod 256 for i = 0 ... 495.
// Derived: serial digest = H16(serial text), nonce = H24(serial text), MAC
// digest = H16(the six bytes of each line in order), processor-text digest =
// H16(every line but the frequency and bogomips ones), CPU digest =
// H16(signature little-endian, brand text), current key = H32(serial digest,
// MAC digest, CPU digest), legacy key = H32(serial digest, MAC digest,
// processor-text digest); the vaults seal the payload with the nonce and
// each key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pki_vault_kat {

inline constexpr const char* kKatSerialFile = "2140QXN012345\n";

inline constexpr const char* kKatNetifCount = "2\n";

inline constexpr const char* kKatMacAddresses = "0011322a3b4c\n0011322a3b4d\n";

inline constexpr const char* kKatCpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: ExampleVendor\n"
    "model name\t: Example Processor 1234 @ 2.40GHz\n"
    "cpu MHz\t\t: 2400.000\n"
    "cache size\t: 512 KB\n"
    "bogomips\t: 4800.00\n"
    "flags\t\t: fpu vme de\n"
    "\n"
    "processor\t: 1\n"
    "cpu MHz\t\t: 1200.000\n"
    "bogomips\t: 4800.00\n";

inline constexpr uint32_t kKatCpuSignature = 0x000906EA;

inline constexpr const char* kKatCpuBrand =
    "4578616d706c652050726f636573736f722031323334204020322e343047487a00746169"
    "6c206a756e6b000000000000";

inline constexpr const char* kKatSerialDigest = "4181eb002dad14864aa42978e5fbf208";

inline constexpr const char* kKatNonce = "eb1bfb0db8e29b2886227c51997412b86692d878fc6631f9";

inline constexpr const char* kKatMacDigest = "659966c4b2b41b5ecad7e0d4a21db807";

inline constexpr const char* kKatCpuTextDigest = "cb73080e529cad0af5ff5041c9d1cf0d";

inline constexpr const char* kKatCpuDigest = "0d0ae04de5514ead5de668d333fca48c";

inline constexpr const char* kKatCurrentKey =
    "900d9d826c1b56d5cbf6ccc604a6becc4f8d06c994c741c2d3691af5cb35f345";

inline constexpr const char* kKatLegacyKey =
    "c38636df1003f805ea9ac3bd6fc8d67e9dd9257ea212a08463f2c8854bb54cc5";

inline constexpr const char* kKatVaultLegacy =
    "bad5ea30c2f579e30e447def4632955605eb5dc2c13c35af308002d6562b03f42ae8128d"
    "4bfe9d07e9421f4e28d9c450194c77f5abe356cdac6476e3f004b5c7d84933e542812e94"
    "cb594ca006a3ba657b61b64a2af20236554cdfd5b1d5246ae95e2790678f61c28faba543"
    "6d9282340a68b88c5088321e19473b80e7ab4374f54e1cf46418bc54f4ddbef3371bba9e"
    "821b85a74708aa4423f56ddfc9ad39608d82a1c16a036a806e0bd6d1b046c1fb226b62d2"
    "197b332b523de9f10766aa896c30d6156678ef62a8d1aba0c0b7483970e2353b7c8e1c7d"
    "7fb54b6942d9c8cd2709057143d6ef0ce2a5ce6e9c8df8522c3a9ffcf47b9cda1daea22f"
    "c893c4fcb8124cfd95c0989b5930338aa473f0aaa739fbb0957ba9a5be03825960b6d74d"
    "f18ee0c8e9cb4fc66b79b72a95b616b8d1de3b2fe1f442324cd5ca941bedfe09ac6a51ed"
    "5bb8029f9d822180a1a4a37c6b837d884e6455ad1d05dacfd75e0b4aa77ba34cf1a55195"
    "9fc6d9edde95aa62edda76eda31362e0a7378afa4339f557004fcc195070272d5139d3fd"
    "32216a49ee213a7fe68e31b5c21c3a2b2ea5c363de48f8a3464881650d9905d2b62d88dc"
    "d0ac37179106fed670fa7698c4ecacec8eb29747a65a8629bfc0b995129a23837fc04566"
    "c5d418a96acc212cd709ceb4b69af54dfc0c5944d1f3ebbfbad7828e2754418d8c63b084"
    "22bbd7651a4ccf59";

inline constexpr const char* kKatVaultCurrent =
    "2c78e30097a7309d78d618ef8e5f65e3f1b130a6465333e8e17be4be9927f612e096d55c"
    "7d4a386af75497df6a0191d6cf798ab65df165eb77cba92b962b7476b0dae4be2ec178d1"
    "1b2508c8004277b14f3ed7d380ff4d9650137ee983602521771d80209c19f787f51e8578"
    "035a52ed6480b6307b54b1be6c3d5ece89fa91c820b39eb7d8d3ce47ca7d81e34c9891d4"
    "315b246c87e4d79344d62d2242f6ac2a7603b229b5e95905333821ce1ae5df0b4362c646"
    "0cb6080736ed207303d50a3a1a89a6d4107d854cd9eda103c9dc663fe4a2099ad1f7a4a1"
    "ea3c55d9c479f4a1966e11dc25b26369281cfb97eaee5c7a45519dd730ecf8b22bf958f9"
    "92176a631238b79f6467495a30a409febd13dd5464ba894ffc8db9c27a3153cfee5f8e23"
    "ba68b52369885298c68b4b98c1b19175a117d91b80d1399d4335c230d9049d0696ace4b2"
    "f7b859ed0eee5b6642042929828f4fb32aaf9abbfe983281fd8a46fc155c6edbe075b2bb"
    "840e0b7616bc506eededd5dcb4b0fd794da2816a2e3cb765bb72e0ea2d14202914081c51"
    "09869ba24602c6459c5744a68ed5f1f800cd677fb320dce97bab598c7908a889cdfabc09"
    "1ee2bd2778f74506f466630c66b52c497053b0554245517797f851ec0e25858b39c24d8e"
    "3ea7be54acf1ec3fe144fbe643e1474c4cad937d4bee5f1c58c9bbdd306d8f5c3f914823"
    "3bdd69dc2cba2667";

// The bytes of a hexadecimal text, and the hexadecimal text of bytes.
inline std::vector<unsigned char> Bytes(const char* hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        bytes.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string Hex(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

}  // namespace pki_vault_kat
