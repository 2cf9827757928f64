#pragma once

// A certificate authority and a server certificate for 127.0.0.1 that it issued, made afresh
// for each test run so that no key is ever committed.

#include <QByteArray>

namespace quorvel::feedback::testing {

struct TestCertificates
{
    QByteArray authority; // PEM certificate of the issuing authority
    QByteArray leaf;      // PEM certificate for the address 127.0.0.1
    QByteArray leafKey;   // PEM private key of the leaf

    // Aborts the test program when OpenSSL fails.
    static TestCertificates make();
};

} // namespace quorvel::feedback::testing
