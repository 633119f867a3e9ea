#pragma once

// A throwaway certificate authority made in memory for one test, and a
// server certificate it signed for 127.0.0.1, 127.0.0.2 and localhost. The
// authority's certificate is written to a PEM file that clients trust.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace Tarnfetch::Testing {

class TestAuthority {
public:
    TestAuthority();

    // The authority's certificate, PEM.
    QString CaFile() const { return m_dir.path() + QStringLiteral("/ca.pem"); }
    // The server's certificate and key, PEM.
    const QByteArray& CertificatePem() const { return m_cert; }
    const QByteArray& KeyPem() const { return m_key; }

private:
    QTemporaryDir m_dir;
    QByteArray m_cert, m_key;
};

} // namespace Tarnfetch::Testing
