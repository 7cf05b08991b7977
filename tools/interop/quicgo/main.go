// A quic-go peer that speaks the bulk protocol of bench/quic_peer.cpp and proves and checks
// peer ids the way qor-core does: each side presents one self-signed certificate of an Ed25519
// key, and that key, as 64 hex digits, is the peer's id. The client knows the id it expects;
// the server takes any single Ed25519 certificate and reports its id.
//
//	quicgo_peer [--cert=ecdsa|none] [--retry] [--v2] serve <port> <alpn> <id-file>
//	quicgo_peer [--cert=ecdsa|none] [--v2] fetch|send <addr:port> <peer-id> <alpn> <MiB>
//
// --retry has the server validate every client's address with a Retry first. --v2 offers QUIC
// version 2 before version 1 (a client starts with version 2; a server prefers it).
//
// Stream protocol (one bidirectional stream per transfer):
//
//	send:  'S' + u64 n big-endian, n bytes, FIN; the server answers the u64 count it read.
//	fetch: 'F' + u64 n, FIN; the server writes n bytes and FIN.
//
// Byte i of the data is i % 251. The client's last line is its verdict: "verdict: ok ...",
// "verdict: refused: <why>" (no connection) or "verdict: failed: <why>"; exit 0 only for ok.
// Both modes end with a line of what quic-go saw of the connection's packets.
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/quic-go/quic-go"
	"github.com/quic-go/quic-go/logging"
)

const (
	chunk          = 64 << 10
	transferBound  = 180 * time.Second
	handshakeBound = 10 * time.Second
)

func usage() {
	fmt.Fprintln(os.Stderr, "usage: quicgo_peer [--cert=ecdsa|none] [--retry] [--v2] serve <port> <alpn> <id-file>")
	fmt.Fprintln(os.Stderr, "       quicgo_peer [--cert=ecdsa|none] [--v2] fetch|send <addr:port> <peer-id> <alpn> <MiB>")
	os.Exit(2)
}

// selfSigned makes a self-signed certificate for key, as qor-core makes its own: nothing but
// the key is ever looked at by the peer.
func selfSigned(pub any, priv any, cn string) (tls.Certificate, error) {
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 127))
	if err != nil {
		return tls.Certificate{}, err
	}
	now := time.Now()
	tmpl := &x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{CommonName: cn},
		NotBefore:    now.Add(-24 * time.Hour),
		NotAfter:     now.Add(20 * 365 * 24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, pub, priv)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}, nil
}

// peerID is the id a certificate chain proves: exactly one certificate, of an Ed25519 key.
func peerID(raw [][]byte) (string, error) {
	if len(raw) == 0 {
		return "", errors.New("peer presented no certificate")
	}
	if len(raw) != 1 {
		return "", fmt.Errorf("peer presented %d certificates, expected exactly one", len(raw))
	}
	cert, err := x509.ParseCertificate(raw[0])
	if err != nil {
		return "", fmt.Errorf("peer certificate does not parse: %v", err)
	}
	key, ok := cert.PublicKey.(ed25519.PublicKey)
	if !ok {
		return "", fmt.Errorf("peer certificate key is not Ed25519 (%v)", cert.PublicKeyAlgorithm)
	}
	return hex.EncodeToString(key), nil
}

// stats counts what the tracer sees of one connection's packets.
type stats struct {
	sent, recv             atomic.Int64
	sentMax, recvMax       atomic.Int64
	lost, dropped          atomic.Int64
	keyUpdLocal, keyUpdRem atomic.Int64
	mtu                    atomic.Int64
	mu                     sync.Mutex
	dropReasons            map[string]int
	ecn                    string
}

// The versions of a Version Negotiation packet the client received. quic-go dials again after
// one, as a new connection with a tracer of its own, so this is kept outside the stats.
var negotiation atomic.Pointer[string]

func maxInto(a *atomic.Int64, v int64) {
	for {
		old := a.Load()
		if v <= old || a.CompareAndSwap(old, v) {
			return
		}
	}
}

func (s *stats) tracer() *logging.ConnectionTracer {
	return &logging.ConnectionTracer{
		SentLongHeaderPacket: func(_ *logging.ExtendedHeader, size logging.ByteCount, _ logging.ECN, _ *logging.AckFrame, _ []logging.Frame) {
			s.sent.Add(1)
			maxInto(&s.sentMax, int64(size))
		},
		SentShortHeaderPacket: func(_ *logging.ShortHeader, size logging.ByteCount, _ logging.ECN, _ *logging.AckFrame, _ []logging.Frame) {
			s.sent.Add(1)
			maxInto(&s.sentMax, int64(size))
		},
		ReceivedLongHeaderPacket: func(_ *logging.ExtendedHeader, size logging.ByteCount, _ logging.ECN, _ []logging.Frame) {
			s.recv.Add(1)
			maxInto(&s.recvMax, int64(size))
		},
		ReceivedShortHeaderPacket: func(_ *logging.ShortHeader, size logging.ByteCount, _ logging.ECN, _ []logging.Frame) {
			s.recv.Add(1)
			maxInto(&s.recvMax, int64(size))
		},
		DroppedPacket: func(t logging.PacketType, _ logging.PacketNumber, _ logging.ByteCount, r logging.PacketDropReason) {
			s.dropped.Add(1)
			s.mu.Lock()
			s.dropReasons[dropText(t, r)]++
			s.mu.Unlock()
		},
		LostPacket: func(logging.EncryptionLevel, logging.PacketNumber, logging.PacketLossReason) {
			s.lost.Add(1)
		},
		UpdatedKey: func(_ logging.KeyPhase, remote bool) {
			if remote {
				s.keyUpdRem.Add(1)
			} else {
				s.keyUpdLocal.Add(1)
			}
		},
		UpdatedMTU: func(mtu logging.ByteCount, _ bool) { s.mtu.Store(int64(mtu)) },
		ReceivedVersionNegotiationPacket: func(_, _ logging.ArbitraryLenConnectionID, vs []logging.Version) {
			text := fmt.Sprint(vs)
			negotiation.Store(&text)
		},
		ECNStateUpdated: func(state logging.ECNState, trigger logging.ECNStateTrigger) {
			s.mu.Lock()
			s.ecn = ecnText(state, trigger)
			s.mu.Unlock()
		},
	}
}

func ecnText(state logging.ECNState, trigger logging.ECNStateTrigger) string {
	states := map[logging.ECNState]string{logging.ECNStateTesting: "testing",
		logging.ECNStateUnknown: "unknown", logging.ECNStateFailed: "failed",
		logging.ECNStateCapable: "capable"}
	triggers := map[logging.ECNStateTrigger]string{
		logging.ECNFailedNoECNCounts:           "no ECN counts in the peer's ACKs",
		logging.ECNFailedDecreasedECNCounts:    "ECN counts decreased",
		logging.ECNFailedLostAllTestingPackets: "all testing packets lost",
		logging.ECNFailedMoreECNCountsThanSent: "more ECN counts than sent",
		logging.ECNFailedTooFewECNCounts:       "too few ECN counts",
		logging.ECNFailedManglingDetected:      "mangling detected"}
	text := states[state]
	if text == "" {
		text = fmt.Sprint(int(state))
	}
	if t, ok := triggers[trigger]; ok {
		text += " (" + t + ")"
	}
	return text
}

func dropText(t logging.PacketType, r logging.PacketDropReason) string {
	types := map[logging.PacketType]string{logging.PacketTypeInitial: "Initial",
		logging.PacketTypeHandshake: "Handshake", logging.PacketType0RTT: "0-RTT",
		logging.PacketType1RTT: "1-RTT", logging.PacketTypeRetry: "Retry",
		logging.PacketTypeNotDetermined: "undetermined"}
	reasons := map[logging.PacketDropReason]string{
		logging.PacketDropKeyUnavailable:      "key unavailable",
		logging.PacketDropUnknownConnectionID: "unknown connection id",
		logging.PacketDropHeaderParseError:    "header parse error",
		logging.PacketDropPayloadDecryptError: "payload decrypt error",
		logging.PacketDropProtocolViolation:   "protocol violation",
		// quic-go's name for a full receive queue (256 packets) of the connection.
		logging.PacketDropDOSPrevention:    "receive queue full",
		logging.PacketDropUnexpectedPacket: "unexpected packet",
		logging.PacketDropDuplicate:        "duplicate"}
	tt, rr := types[t], reasons[r]
	if tt == "" {
		tt = fmt.Sprint(int(t))
	}
	if rr == "" {
		rr = fmt.Sprint(int(r))
	}
	return tt + " " + rr
}

func (s *stats) String() string {
	s.mu.Lock()
	defer s.mu.Unlock()
	drops := "none"
	if len(s.dropReasons) > 0 {
		var parts []string
		for k, v := range s.dropReasons {
			parts = append(parts, fmt.Sprintf("%s x%d", k, v))
		}
		drops = strings.Join(parts, ", ")
	}
	ecn := s.ecn
	if ecn == "" {
		ecn = "-"
	}
	vn := ""
	if n := negotiation.Load(); n != nil {
		vn = "; version negotiation offered " + *n
	}
	return fmt.Sprintf("quic-go: packets sent %d (largest %d B), received %d (largest %d B), lost %d, "+
		"dropped %d (%s), key updates: ours %d, peer's %d; MTU %d; ECN %s%s",
		s.sent.Load(), s.sentMax.Load(), s.recv.Load(), s.recvMax.Load(), s.lost.Load(),
		s.dropped.Load(), drops, s.keyUpdLocal.Load(), s.keyUpdRem.Load(), s.mtu.Load(), ecn, vn)
}

// The client's one connection's stats.
var lastStats atomic.Pointer[stats]

// The QUIC versions offered, in order of preference; nothing for quic-go's default (1 then 2).
var versions []quic.Version

func quicConfig() *quic.Config {
	return &quic.Config{
		Versions:             versions,
		HandshakeIdleTimeout: handshakeBound,
		MaxIdleTimeout:       30 * time.Second,
		Tracer: func(context.Context, logging.Perspective, quic.ConnectionID) *logging.ConnectionTracer {
			s := &stats{dropReasons: map[string]int{}}
			lastStats.Store(s)
			return s.tracer()
		},
	}
}

func fill(b []byte, off uint64) {
	v := off % 251
	for i := range b {
		b[i] = byte(v)
		v++
		if v == 251 {
			v = 0
		}
	}
}

func matches(b []byte, off uint64) bool {
	v := off % 251
	for _, x := range b {
		if uint64(x) != v {
			return false
		}
		v++
		if v == 251 {
			v = 0
		}
	}
	return true
}

func pour(w io.Writer, n uint64) error {
	buf := make([]byte, chunk)
	for off := uint64(0); off < n; {
		l := uint64(chunk)
		if n-off < l {
			l = n - off
		}
		fill(buf[:l], off)
		if _, err := w.Write(buf[:l]); err != nil {
			return err
		}
		off += l
	}
	return nil
}

func drain(r io.Reader) (uint64, error) {
	buf := make([]byte, 1<<20)
	var total uint64
	for {
		k, err := r.Read(buf)
		if k > 0 {
			if !matches(buf[:k], total) {
				return total, fmt.Errorf("stream data differs from the pattern near offset %d", total)
			}
			total += uint64(k)
		}
		if err == io.EOF {
			return total, nil
		}
		if err != nil {
			return total, err
		}
	}
}

func line(format string, a ...any) {
	fmt.Printf(format+"\n", a...)
}

// --- server ---

func serveStream(str quic.Stream) string {
	str.SetDeadline(time.Now().Add(transferBound))
	var h [9]byte
	if _, err := io.ReadFull(str, h[:]); err != nil {
		return "stream: no header: " + err.Error()
	}
	n := binary.BigEndian.Uint64(h[1:])
	switch h[0] {
	case 'S':
		start := time.Now()
		got, err := drain(str)
		if err != nil {
			return "stream: receiving failed: " + err.Error()
		}
		var answer [8]byte
		binary.BigEndian.PutUint64(answer[:], got)
		if _, err := str.Write(answer[:]); err != nil {
			return "stream: answer failed: " + err.Error()
		}
		str.Close()
		return fmt.Sprintf("served send: read %d of %d bytes in %d ms", got, n, time.Since(start).Milliseconds())
	case 'F':
		if err := pour(str, n); err != nil {
			return "stream: sending failed: " + err.Error()
		}
		str.Close()
		return fmt.Sprintf("served fetch: wrote %d bytes", n)
	}
	str.CancelRead(1)
	str.CancelWrite(1)
	return fmt.Sprintf("stream: unknown operation %d", h[0])
}

func serveConn(conn quic.Connection) {
	st := conn.ConnectionState()
	id, _ := peerID(rawCerts(st.TLS.PeerCertificates))
	line("accepted peer %s alpn %s, %s, QUIC %v (from %s)", id,
		strconv.Quote(st.TLS.NegotiatedProtocol), tls.CipherSuiteName(st.TLS.CipherSuite), st.Version,
		conn.RemoteAddr())
	for {
		ctx, cancel := context.WithTimeout(context.Background(), transferBound)
		str, err := conn.AcceptStream(ctx)
		cancel()
		if err != nil {
			line("connection ended: %v", err)
			break
		}
		line("%s", serveStream(str))
	}
}

func rawCerts(certs []*x509.Certificate) [][]byte {
	var out [][]byte
	for _, c := range certs {
		out = append(out, c.Raw)
	}
	return out
}

func serve(port, alpn, idFile string, certs []tls.Certificate, id string, retry bool) {
	tlsConf := &tls.Config{
		MinVersion:   tls.VersionTLS13,
		Certificates: certs,
		NextProtos:   []string{alpn},
		ClientAuth:   tls.RequireAnyClientCert,
		// Any single Ed25519 certificate is a peer; its key is the id the server reports.
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			_, err := peerID(raw)
			return err
		},
	}
	conf := quicConfig()
	// Accept hands over only the connections whose handshake completed: a refusal is seen here,
	// in the tracer, as a connection that closed before its handshake was confirmed (the server
	// drops its Handshake keys then).
	conf.Tracer = func(context.Context, logging.Perspective, quic.ConnectionID) *logging.ConnectionTracer {
		s := &stats{dropReasons: map[string]int{}}
		t := s.tracer()
		var confirmed atomic.Bool
		t.DroppedEncryptionLevel = func(l logging.EncryptionLevel) {
			if l == logging.EncryptionHandshake {
				confirmed.Store(true)
			}
		}
		t.ClosedConnection = func(err error) {
			if !confirmed.Load() {
				line("refused: %v", err)
			}
			line("%s", s.String())
		}
		return t
	}
	udp, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: mustPort(port)})
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	tr := &quic.Transport{Conn: udp}
	if retry {
		tr.VerifySourceAddress = func(net.Addr) bool { return true }
		tr.Tracer = &logging.Tracer{
			SentPacket: func(to net.Addr, hdr *logging.Header, size logging.ByteCount, _ []logging.Frame) {
				if logging.PacketTypeFromHeader(hdr) == logging.PacketTypeRetry {
					line("retry: sent %d B to %s", size, to)
				}
			},
		}
	}
	ln, err := tr.Listen(tlsConf, conf)
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	if err := os.WriteFile(idFile+".tmp", []byte(id+"\n"), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := os.Rename(idFile+".tmp", idFile); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	line("id %s", id)
	line("listening on %s alpn %s", ln.Addr(), alpn)
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fmt.Fprintln(os.Stderr, "accept:", err)
			os.Exit(1)
		}
		go serveConn(conn)
	}
}

func mustPort(s string) int {
	p, err := strconv.ParseUint(s, 10, 16)
	if err != nil {
		usage()
	}
	return int(p)
}

// --- client ---

func client(fetch bool, addr, want, alpn string, mib uint64, certs []tls.Certificate, insist bool) (string, bool, error) {
	want = strings.ToLower(want)
	tlsConf := &tls.Config{
		MinVersion: tls.VersionTLS13,
		NextProtos: []string{alpn},
		// No chain to a CA: the one thing checked is that the certificate's key is the id
		// expected, which the handshake's CertificateVerify proves the server holds.
		InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			id, err := peerID(raw)
			if err != nil {
				return err
			}
			if id != want {
				return fmt.Errorf("peer id is %s, expected %s", id, want)
			}
			return nil
		},
	}
	if insist && len(certs) > 0 {
		// Present the certificate whatever signature schemes the server asked for.
		c := certs[0]
		tlsConf.GetClientCertificate = func(*tls.CertificateRequestInfo) (*tls.Certificate, error) { return &c, nil }
	} else {
		tlsConf.Certificates = certs
	}
	ctx, cancel := context.WithTimeout(context.Background(), transferBound)
	defer cancel()
	dialStart := time.Now()
	hctx, hcancel := context.WithTimeout(ctx, handshakeBound)
	conn, err := quic.DialAddr(hctx, addr, tlsConf, quicConfig())
	hcancel()
	if err != nil {
		return "", true, err
	}
	st := conn.ConnectionState()
	line("connected: peer %s alpn %s, %s, QUIC %v, in %.1f ms", want,
		strconv.Quote(st.TLS.NegotiatedProtocol), tls.CipherSuiteName(st.TLS.CipherSuite), st.Version,
		float64(time.Since(dialStart).Microseconds())/1000)
	str, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return "", false, fmt.Errorf("open stream: %w", err)
	}
	str.SetDeadline(time.Now().Add(transferBound))
	n := mib << 20
	var h [9]byte
	h[0] = 'S'
	if fetch {
		h[0] = 'F'
	}
	binary.BigEndian.PutUint64(h[1:], n)
	start := time.Now()
	if _, err := str.Write(h[:]); err != nil {
		return "", false, fmt.Errorf("header: %w", err)
	}
	if fetch {
		str.Close()
		got, err := drain(str)
		if err != nil {
			return "", false, fmt.Errorf("receiving: %w", err)
		}
		if got != n {
			return "", false, fmt.Errorf("stream ended after %d of %d bytes", got, n)
		}
	} else {
		if err := pour(str, n); err != nil {
			return "", false, fmt.Errorf("sending: %w", err)
		}
		str.Close()
		answer, err := io.ReadAll(io.LimitReader(str, 64))
		if err != nil {
			return "", false, fmt.Errorf("answer: %w", err)
		}
		if len(answer) != 8 || binary.BigEndian.Uint64(answer) != n {
			return "", false, fmt.Errorf("server read %x, expected %d bytes", answer, n)
		}
	}
	took := time.Since(start)
	conn.CloseWithError(0, "done")
	op := "send"
	if fetch {
		op = "fetch"
	}
	ms := float64(took.Microseconds()) / 1000
	return fmt.Sprintf("%s %d MiB in %.1f ms = %.1f MiB/s", op, mib, ms, float64(mib)*1000/ms), false, nil
}

func main() {
	args := os.Args[1:]
	certKind, retry := "", false
	for len(args) > 0 && strings.HasPrefix(args[0], "--") {
		switch {
		case strings.HasPrefix(args[0], "--cert="):
			certKind = strings.TrimPrefix(args[0], "--cert=")
		case args[0] == "--retry":
			retry = true
		case args[0] == "--v2":
			versions = []quic.Version{quic.Version2, quic.Version1}
		default:
			usage()
		}
		args = args[1:]
	}
	if len(args) == 0 {
		usage()
	}
	mode := args[0]
	if !(mode == "serve" && len(args) == 4) && !((mode == "fetch" || mode == "send") && len(args) == 5) {
		usage()
	}

	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	id := hex.EncodeToString(pub)
	var certs []tls.Certificate
	switch certKind {
	case "":
		c, err := selfSigned(pub, priv, "quicgo "+id)
		if err != nil {
			fmt.Fprintln(os.Stderr, "certificate:", err)
			os.Exit(1)
		}
		certs = []tls.Certificate{c}
	case "ecdsa":
		k, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		c, err := selfSigned(&k.PublicKey, k, "quicgo ecdsa")
		if err != nil {
			fmt.Fprintln(os.Stderr, "certificate:", err)
			os.Exit(1)
		}
		certs = []tls.Certificate{c}
	case "none":
	default:
		usage()
	}

	if mode == "serve" {
		if len(certs) == 0 {
			fmt.Fprintln(os.Stderr, "a server needs a certificate")
			os.Exit(2)
		}
		serve(args[1], args[2], args[3], certs, id, retry)
		return
	}
	mib, err := strconv.ParseUint(args[4], 10, 32)
	if err != nil {
		usage()
	}
	line("id %s", id)
	text, refused, err := client(mode == "fetch", args[1], args[2], args[3], mib, certs, certKind == "ecdsa")
	if s := lastStats.Load(); s != nil {
		line("%s", s.String())
	}
	// A TLS 1.3 client is done with its handshake before the server has checked the client's
	// certificate: a refusal of it comes as the server's alert after the dial returned.
	var te *quic.TransportError
	if errors.As(err, &te) && te.ErrorCode >= 0x100 && te.ErrorCode < 0x200 {
		refused = true
	}
	switch {
	case err == nil:
		line("verdict: ok %s", text)
	case refused:
		line("verdict: refused: %v", err)
		os.Exit(1)
	default:
		line("verdict: failed: %v", err)
		os.Exit(1)
	}
}
