// A WebTransport time-sync service for the transport tests, on quic-go's
// HTTP/3 server (Debian's golang-github-lucas-clemente-quic-go-dev).
//
//	quicgo_wt_peer -cert PEM -key KEY [-offset-ns N] [-handshake-delay-ms N] [-close-after N]
//	               [-close-connection-after-ms N]
//
// Serves https on a free UDP port of 127.0.0.1 and prints "PORT <n>". It
// accepts an extended CONNECT with :protocol webtransport on any path and
// answers each 8-byte ping datagram (T1, big-endian) with T1 echoed, T2
// (reception) and T3 (sending) as big-endian unsigned ns of this process's
// realtime clock plus offset-ns, the region "tst" and one more byte. Every
// outgoing packet of the first handshake-delay-ms of a connection is held
// back that long. After close-after pings of one session it sends a
// CLOSE_WEBTRANSPORT_SESSION capsule (code 7, "bye") in a DATA frame and
// ends the session stream. With close-connection-after-ms it closes every
// QUIC connection (CONNECTION_CLOSE, application error 0) that long after
// accepting its session. On stdin closing it exits. Every ping received is
// counted; "PINGS <n>" goes to stdout each time the count changes. When a
// session's connection ends otherwise than by this peer, "CLOSED " and how
// goes to stdout: "by client, application error 0x<code>" or "by client,
// transport error 0x<code>" for a CONNECTION_CLOSE that arrived, "idle
// timeout", or the error's text.
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

const (
	settingEnableConnectProtocol = 0x08
	settingH3Datagram            = 0x33
	settingEnableWebTransport    = 0x2b603742
	capsuleCloseSession          = 0x2843
)

// delayingConn holds back every packet written in the first `window` after
// the first packet read from a peer.
type delayingConn struct {
	net.PacketConn
	window    time.Duration
	mu        sync.Mutex
	firstRead map[string]time.Time
}

func (c *delayingConn) ReadFrom(p []byte) (int, net.Addr, error) {
	n, addr, err := c.PacketConn.ReadFrom(p)
	if err == nil {
		c.mu.Lock()
		if _, seen := c.firstRead[addr.String()]; !seen {
			c.firstRead[addr.String()] = time.Now()
		}
		c.mu.Unlock()
	}
	return n, addr, err
}

func (c *delayingConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	c.mu.Lock()
	first, seen := c.firstRead[addr.String()]
	c.mu.Unlock()
	if c.window > 0 && seen && time.Since(first) < c.window {
		held := append([]byte(nil), p...)
		time.AfterFunc(c.window, func() { _, _ = c.PacketConn.WriteTo(held, addr) })
		return len(p), nil
	}
	return c.PacketConn.WriteTo(p, addr)
}

func main() {
	certFile := flag.String("cert", "", "certificate (PEM)")
	keyFile := flag.String("key", "", "private key (PEM)")
	offsetNs := flag.Int64("offset-ns", 0, "added to the service's clock")
	delayMs := flag.Int("handshake-delay-ms", 0, "hold back the first packets of a connection this long")
	closeAfter := flag.Int("close-after", 0, "close the session after this many pings (0: never)")
	closeConnectionAfterMs := flag.Int("close-connection-after-ms", -1,
		"close the connection this long after accepting its session (-1: never)")
	flag.Parse()
	// The held-back writes need a wrapped socket, whose buffer quic-go cannot size.
	_ = os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "cannot load the certificate:", err)
		os.Exit(1)
	}
	udp, err := net.ListenPacket("udp4", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "cannot listen:", err)
		os.Exit(1)
	}
	conn := &delayingConn{PacketConn: udp, window: time.Duration(*delayMs) * time.Millisecond,
		firstRead: map[string]time.Time{}}

	var pings int64
	var out sync.Mutex
	report := func(format string, args ...interface{}) {
		out.Lock()
		defer out.Unlock()
		fmt.Printf(format+"\n", args...)
	}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodConnect || r.Proto != "webtransport" {
			w.WriteHeader(http.StatusNotFound)
			return
		}
		session, ok := w.(http3.Hijacker).StreamCreator().(quic.Connection)
		if !ok {
			w.WriteHeader(http.StatusInternalServerError)
			return
		}
		w.Header().Set("sec-webtransport-http3-draft", "draft02")
		w.WriteHeader(http.StatusOK)
		w.(http.Flusher).Flush()
		if *closeConnectionAfterMs >= 0 {
			time.Sleep(time.Duration(*closeConnectionAfterMs) * time.Millisecond)
			_ = session.CloseWithError(0, "bye")
			return
		}
		answered := 0
		for {
			message, err := session.ReceiveMessage()
			if err != nil {
				report("CLOSED %s", howItEnded(err))
				return
			}
			t2 := time.Now().UnixNano() + *offsetNs
			prefix, err := quicvarint.Read(bytes.NewReader(message))
			if err != nil {
				continue
			}
			body := message[quicvarint.Len(prefix):]
			if len(body) != 8 {
				continue
			}
			report("PINGS %d", atomic.AddInt64(&pings, 1))
			reply := appendVarint(make([]byte, 0, 40), prefix)
			reply = append(reply, body...)
			reply = binary.BigEndian.AppendUint64(reply, uint64(t2))
			t3 := time.Now().UnixNano() + *offsetNs
			reply = binary.BigEndian.AppendUint64(reply, uint64(t3))
			reply = append(reply, 't', 's', 't', 0)
			_ = session.SendMessage(reply)
			answered++
			if *closeAfter > 0 && answered == *closeAfter {
				payload := []byte{0, 0, 0, 7, 'b', 'y', 'e'}
				capsule := appendVarint(nil, capsuleCloseSession)
				capsule = appendVarint(capsule, uint64(len(payload)))
				capsule = append(capsule, payload...)
				_, _ = w.Write(capsule) // one DATA frame
				w.(http.Flusher).Flush()
				return
			}
		}
	})
	server := &http3.Server{
		Handler:         handler,
		TLSConfig:       &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}},
		EnableDatagrams: true,
		AdditionalSettings: map[uint64]uint64{
			settingEnableConnectProtocol: 1,
			settingH3Datagram:            1,
			settingEnableWebTransport:    1,
		},
		QuicConfig: &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second},
	}
	report("PORT %d", udp.LocalAddr().(*net.UDPAddr).Port)
	go func() {
		_, _ = bufio.NewReader(os.Stdin).ReadString(0)
		os.Exit(0)
	}()
	if err := server.Serve(conn); err != nil {
		fmt.Fprintln(os.Stderr, "serve:", err)
		os.Exit(1)
	}
}

func howItEnded(err error) string {
	var application *quic.ApplicationError
	if errors.As(err, &application) && application.Remote {
		return fmt.Sprintf("by client, application error %#x", uint64(application.ErrorCode))
	}
	var transport *quic.TransportError
	if errors.As(err, &transport) && transport.Remote {
		return fmt.Sprintf("by client, transport error %#x", uint64(transport.ErrorCode))
	}
	var idle *quic.IdleTimeoutError
	if errors.As(err, &idle) {
		return "idle timeout"
	}
	return err.Error()
}

func appendVarint(out []byte, value uint64) []byte {
	var buffer bytes.Buffer
	quicvarint.Write(&buffer, value)
	return append(out, buffer.Bytes()...)
}
