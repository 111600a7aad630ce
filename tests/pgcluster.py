"""A throwaway PostgreSQL cluster for the tests: initdb into a temporary directory, a free
port on 127.0.0.1, removed when stopped. The server refuses to run as root, so under root
the cluster belongs to the `postgres` system user. With ``ssl`` the server also accepts TLS,
with a self-signed certificate for 127.0.0.1 made at start (``ssl_root_cert`` names it)."""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

# The machine's temporary folder, read before any test narrows tempfile's to a folder of its own:
# the server runs as another user, who must be able to reach the cluster's directory.
_CLUSTER_PARENT = tempfile.gettempdir()


class ClusterError(RuntimeError):
    pass


def _bindir():
    for candidate in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(candidate, "initdb")):
            return candidate
    raise ClusterError("no PostgreSQL server binaries under /usr/lib/postgresql")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self, directory, port, bindir, run_as, ssl=False):
        self.directory = directory
        self.port = port
        self.bindir = bindir
        self.run_as = run_as
        self.ssl = ssl
        self.ssl_root_cert = os.path.join(directory, "server.crt") if ssl else None
        self.dsn = f"host=127.0.0.1 port={port} user=postgres dbname=varnu_test"

    def _command(self, *args):
        command = [os.path.join(self.bindir, args[0]), *args[1:]]
        if self.run_as is not None:
            command = ["runuser", "-u", self.run_as, "--", *command]
        return command

    def _run(self, *args, timeout=120):
        result = subprocess.run(
            self._command(*args), capture_output=True, text=True, timeout=timeout
        )
        if result.returncode != 0:
            raise ClusterError(f"{args[0]} failed: {result.stderr.strip() or result.stdout.strip()}")
        return result

    @classmethod
    def start(cls, ssl=False):
        bindir = _bindir()
        run_as = None
        if os.geteuid() == 0:
            try:
                user = pwd.getpwnam("postgres")
            except KeyError as exc:
                raise ClusterError("running as root and there is no postgres user") from exc
            run_as = "postgres"
        directory = tempfile.mkdtemp(prefix="varnu-pg-", dir=_CLUSTER_PARENT)
        if run_as is not None:
            os.chown(directory, user.pw_uid, user.pw_gid)
        cluster = cls(directory, _free_port(), bindir, run_as, ssl)
        try:
            cluster._boot()
        except BaseException:
            cluster.stop()
            raise
        return cluster

    def _boot(self):
        data = os.path.join(self.directory, "data")
        self._run("initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                  "--locale=C.UTF-8")
        with open(os.path.join(data, "postgresql.auto.conf"), "a") as conf:
            conf.write(
                f"listen_addresses = '127.0.0.1'\nport = {self.port}\n"
                f"unix_socket_directories = '{self.directory}'\n"
                "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
            )
            if self.ssl:
                self._make_certificate()
                conf.write(
                    f"ssl = on\nssl_cert_file = '{self.ssl_root_cert}'\n"
                    f"ssl_key_file = '{os.path.join(self.directory, 'server.key')}'\n"
                )
        self._run("pg_ctl", "-D", data, "-l", os.path.join(self.directory, "server.log"),
                  "-w", "-t", "60", "start")
        self._run("createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                  "varnu_test")

    def _make_certificate(self):
        key = os.path.join(self.directory, "server.key")
        result = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
             "-keyout", key, "-out", self.ssl_root_cert],
            capture_output=True, text=True, timeout=120,
        )
        if result.returncode != 0:
            raise ClusterError(f"openssl failed: {result.stderr.strip()}")
        os.chmod(key, 0o600)
        if self.run_as is not None:
            user = pwd.getpwnam(self.run_as)
            for path in (key, self.ssl_root_cert):
                os.chown(path, user.pw_uid, user.pw_gid)

    def stop(self):
        data = os.path.join(self.directory, "data")
        if os.path.exists(os.path.join(data, "postmaster.pid")):
            subprocess.run(self._command("pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"),
                           capture_output=True, timeout=60)
        shutil.rmtree(self.directory, ignore_errors=True)
