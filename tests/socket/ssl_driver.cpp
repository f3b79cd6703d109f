// The driver the TLS peer tests (test_ssl_peers.py) run:
//   ssl_driver savepem CERT KEY PASS OUTCERT OUTKEY
//     reads a certificate and its (encrypted) key and writes them back as PEM
// Prints "ok" or "error <class>: <message>"; exits 0 or 1.
#include "socket/NetSslContext.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    try {
        if (argc == 7 && strcmp(argv[1], "savepem") == 0) {
            TX509Base x(nullptr);
            x.LoadFromPemFile(argv[2]);
            x.PrivateKeyLoadFromPemFile(argv[3], argv[4]);
            x.SaveToPemFile(argv[5]);
            x.PrivateKeySaveToPemFile(argv[6]);
            printf("ok\n");
            return 0;
        }
        printf("usage: ssl_driver savepem CERT KEY PASS OUTCERT OUTKEY\n");
        return 2;
    } catch (const Exception& e) {
        printf("error %s: %s\n", e.ClassName(), e.Message().c_str());
        return 1;
    }
}
