// Debian's libcurl brings GnuTLS in through librtmp and libldap, for rtmp:// and ldap://, which
// our transfers never allow; both call gnutls_global_init themselves before they use it. GnuTLS
// asks this hook before it starts up in its library constructor (its ASN.1 trees, system
// priorities and random generator: ~0.7 MiB a process). A program carries the hook only when it
// links with tarnfetch_skip_gnutls_start, which also exports it for GnuTLS to find.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip()
{
    return 1;
}
