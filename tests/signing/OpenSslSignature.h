// A release manifest signed by the openssl command-line tool (ECDSA P-256,
// SHA-256; its DER signature's r and s written out), so both platforms'
// verification is checked against a signature they did not make themselves:
//   openssl ecparam -name prime256v1 -genkey -noout -out k.pem
//   openssl dgst -sha256 -sign k.pem -out sig.der manifest.txt
//   openssl asn1parse -inform DER -in sig.der
#pragma once

namespace tavrion::test {

inline constexpr char kOpenSslManifest[] =
    "tavrion-release 1\n"
    "set 1\n"
    "version 1.0.0.2\n"
    "key 58c63a4a6929ae8f\n"
    "file 11 bed48b44066883c10714d14715a668ac482884f8aaf10d84bce58c6b88ffa8a9 Quellix.exe\n";

// The content the manifest's one file was hashed from.
inline constexpr char kOpenSslManifestFile[] = "new program";

inline constexpr char kOpenSslPublicKey[] =
    "p256:04dbc8ab427a02957b0dda5caeb5063fe03f0042d9dc2bf1823aa97a2a441d34d44f1315ece84bbef627859197440004a834853"
    "45fd530e2daa17622b5eb9c49b5";

inline constexpr char kOpenSslSignature[] =
    "07bbce5334dec2cf79eeb571eca91267deaef2d8a2b81a2d5ddc7e6fc53fe698"
    "8134255c2a5ce810175666bd0c5ffa7c4ec3edb5507070fcfdb9e4ca9a73cb8b";

}  // namespace tavrion::test
