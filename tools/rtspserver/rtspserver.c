/* A real RTSP server for the tests, on GStreamer's RTSP server library: it
 * plays the TV server's part, serving a transport-stream file as MP2T over
 * RTP/UDP. Mounts:
 *   /rec      the file as a finished recording: seekable, its PCR duration
 *             announced in a=range, RTCP BYE at its end;
 *   /growing  a recording still being written: its length starts at
 *             --grow-from seconds and grows in real time up to the file's;
 *             every DESCRIBE announces the present length;
 *   /stream   live TV: the file, looped, is pushed to the server over UDP
 *             and served with an open range;
 *   /mute     like /rec, but no RTP or RTCP packet ever leaves: a server
 *             that answers every request and never sends;
 *   /mutelater like /rec for the first session, like /mute for all others
 *             (a server that falls silent between a client's sessions);
 *   /cut      like /rec, announcing the whole file, but its stream ends
 *             (with an RTCP BYE) at --cut-at seconds of it.
 * A query on the address rewrites the range of the description, as other
 * servers write it: ?sdprange=blank ("a=range: npt=..."), none (no range),
 * open ("npt=0-"), now ("npt=now-").
 * The file's packets go out unchanged, seven per RTP packet, timed by the
 * file's PCRs, so a client's bytes can be compared with the file's.
 * Prints "READY <port>" on standard output once it listens. */
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TS_PACKET 188
#define PACKETS_PER_CHUNK 7
#define CHUNK (TS_PACKET * PACKETS_PER_CHUNK)
#define PCR_HZ 27000000.0

/* The file, and where its PCRs fall. */
typedef struct {
  guint8 *data;
  gsize size; /* whole packets only */
  gsize *pcr_offset;
  double *pcr_time; /* seconds from the first PCR, unwrapped */
  gsize pcr_count;
  double duration;
} TsFile;

static TsFile g_file;
static double g_grow_from = 5.0;
static double g_cut_at = 3.0;
static gint64 g_start_us;
static guint g_live_port;

static gboolean load_file(const char *path) {
  GError *error = NULL;
  gchar *contents = NULL;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, &error)) {
    fprintf(stderr, "rtspserver: %s\n", error->message);
    g_error_free(error);
    return FALSE;
  }
  g_file.data = (guint8 *)contents;
  g_file.size = length - length % TS_PACKET;
  gsize n = g_file.size / TS_PACKET;
  g_file.pcr_offset = g_new(gsize, n + 1);
  g_file.pcr_time = g_new(double, n + 1);
  int pcr_pid = -1;
  double first = 0, last_raw = 0, wrap = 0;
  for (gsize i = 0; i < n; ++i) {
    const guint8 *p = g_file.data + i * TS_PACKET;
    if (p[0] != 0x47) continue;
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    /* adaptation field present, long enough, PCR flag */
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
    if (pcr_pid < 0) pcr_pid = pid;
    if (pid != pcr_pid) continue;
    guint64 base = ((guint64)p[6] << 25) | ((guint64)p[7] << 17) | ((guint64)p[8] << 9) | ((guint64)p[9] << 1) | (p[10] >> 7);
    guint64 ext = ((guint64)(p[10] & 1) << 8) | p[11];
    double raw = (double)(base * 300 + ext) / PCR_HZ;
    if (g_file.pcr_count == 0) first = raw;
    else if (raw + wrap < last_raw - 1000.0) wrap += 8589934592.0 / 90000.0;
    last_raw = raw + wrap;
    g_file.pcr_offset[g_file.pcr_count] = i * TS_PACKET;
    g_file.pcr_time[g_file.pcr_count] = raw + wrap - first;
    g_file.pcr_count++;
  }
  if (g_file.pcr_count < 2) {
    fprintf(stderr, "rtspserver: %s has fewer than two PCRs\n", path);
    return FALSE;
  }
  /* The last packet ends one packet's time after its PCR-interpolated start. */
  g_file.duration = g_file.pcr_time[g_file.pcr_count - 1];
  return TRUE;
}

/* The time of the byte at `offset`, interpolated between PCRs. */
static double time_at(gsize offset) {
  gsize lo = 0, hi = g_file.pcr_count - 1;
  if (offset <= g_file.pcr_offset[0]) return 0;
  if (offset >= g_file.pcr_offset[hi]) {
    double rate = g_file.pcr_time[hi] / (double)(g_file.pcr_offset[hi] - g_file.pcr_offset[0]);
    return g_file.pcr_time[hi] + rate * (double)(offset - g_file.pcr_offset[hi]);
  }
  while (hi - lo > 1) {
    gsize mid = (lo + hi) / 2;
    if (g_file.pcr_offset[mid] <= offset) lo = mid; else hi = mid;
  }
  double f = (double)(offset - g_file.pcr_offset[lo]) / (double)(g_file.pcr_offset[hi] - g_file.pcr_offset[lo]);
  return g_file.pcr_time[lo] + f * (g_file.pcr_time[hi] - g_file.pcr_time[lo]);
}

/* The offset of the last PCR packet at or before `t` seconds; the file's
 * start for 0. */
static gsize offset_at(double t) {
  gsize best = 0;
  if (t <= 0) return 0;
  for (gsize i = 0; i < g_file.pcr_count && g_file.pcr_time[i] <= t; ++i) best = g_file.pcr_offset[i];
  return best;
}

static double grown_length(void) {
  double elapsed = (double)(g_get_monotonic_time() - g_start_us) / 1e6;
  double len = g_grow_from + elapsed;
  return len < g_file.duration ? len : g_file.duration;
}

/* One playing copy of the file behind an appsrc. */
typedef struct {
  GMutex lock;
  GstAppSrc *src;
  gboolean growing;
  gboolean cut; /* the stream ends at g_cut_at */
  gsize pos;
  GstClockTime floor; /* no timestamp before the last seek's position */
  gboolean eos;
  guint timer;
} Feed;

static void push_some(Feed *feed);

static gboolean retry_push(gpointer data) {
  Feed *feed = data;
  g_mutex_lock(&feed->lock);
  feed->timer = 0;
  g_mutex_unlock(&feed->lock);
  push_some(feed);
  return G_SOURCE_REMOVE;
}

static void push_some(Feed *feed) {
  g_mutex_lock(&feed->lock);
  gsize limit = g_file.size;
  gsize end = g_file.size; /* where the stream ends */
  if (feed->growing && grown_length() < g_file.duration) {
    limit = offset_at(grown_length());
  }
  if (feed->cut && g_cut_at < g_file.duration) limit = end = offset_at(g_cut_at);
  for (int i = 0; i < 32 && !feed->eos; ++i) {
    if (feed->pos >= limit) {
      if (limit >= end) {
        feed->eos = TRUE;
        gst_app_src_end_of_stream(feed->src);
      } else if (feed->timer == 0) {
        /* At the edge of a growing recording: more comes with time. */
        feed->timer = g_timeout_add(50, retry_push, feed);
      }
      break;
    }
    gsize n = limit - feed->pos < CHUNK ? limit - feed->pos : CHUNK;
    GstBuffer *buf = gst_buffer_new_allocate(NULL, n, NULL);
    gst_buffer_fill(buf, 0, g_file.data + feed->pos, n);
    GstClockTime pts = (GstClockTime)(time_at(feed->pos) * GST_SECOND);
    GST_BUFFER_PTS(buf) = pts < feed->floor ? feed->floor : pts;
    feed->pos += n;
    gst_app_src_push_buffer(feed->src, buf);
  }
  g_mutex_unlock(&feed->lock);
}

static void on_need_data(GstAppSrc *src, guint length, gpointer data) {
  (void)src; (void)length;
  push_some(data);
}

static gboolean on_seek_data(GstAppSrc *src, guint64 offset, gpointer data) {
  (void)src;
  Feed *feed = data;
  g_mutex_lock(&feed->lock);
  feed->pos = offset_at((double)offset / GST_SECOND);
  feed->floor = offset;
  feed->eos = FALSE;
  g_mutex_unlock(&feed->lock);
  return TRUE;
}

static void feed_free(gpointer data) {
  Feed *feed = data;
  if (feed->timer) g_source_remove(feed->timer);
  g_mutex_clear(&feed->lock);
  g_free(feed);
}

static GstPadProbeReturn drop_all(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  (void)pad; (void)info; (void)data;
  return GST_PAD_PROBE_DROP;
}

/* The mute mount's network sinks, RTP and RTCP alike, are made deaf as they
 * are added (some only at SETUP): the media prerolls and plays as /rec
 * does, yet no packet, not even the RTCP BYE at its end, leaves. */
static void on_mute_element_added(GstBin *bin, GstBin *sub_bin, GstElement *element, gpointer data) {
  (void)bin; (void)sub_bin; (void)data;
  GstElementFactory *factory = gst_element_get_factory(element);
  if (factory == NULL) return;
  const gchar *name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (strcmp(name, "multiudpsink") != 0 && strcmp(name, "udpsink") != 0 && strcmp(name, "appsink") != 0) return;
  GstPad *pad = gst_element_get_static_pad(element, "sink");
  if (pad == NULL) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST, drop_all, NULL, NULL);
  gst_object_unref(pad);
}

static void on_media_configure(GstRTSPMediaFactory *factory, GstRTSPMedia *media, gpointer data) {
  (void)factory;
  const char *kind = data;
  GstElement *pipeline = gst_rtsp_media_get_element(media);
  GstElement *src = gst_bin_get_by_name_recurse_up(GST_BIN(pipeline), "src");
  if (src != NULL) {
    Feed *feed = g_new0(Feed, 1);
    g_mutex_init(&feed->lock);
    feed->src = GST_APP_SRC(src);
    feed->growing = strcmp(kind, "growing") == 0;
    feed->cut = strcmp(kind, "cut") == 0;
    GstCaps *caps = gst_caps_from_string("video/mpegts,systemstream=(boolean)true,packetsize=(int)188");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "stream-type", GST_APP_STREAM_TYPE_SEEKABLE, NULL);
    gst_caps_unref(caps);
    double length = feed->growing ? grown_length() : g_file.duration;
    gst_app_src_set_duration(GST_APP_SRC(src), (GstClockTime)(length * GST_SECOND));
    GstAppSrcCallbacks callbacks = {on_need_data, NULL, on_seek_data, {NULL}};
    gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, feed, feed_free);
    gst_object_unref(src);
  }
  static gint mutelater_medias = 0;
  const gboolean mute = strcmp(kind, "mute") == 0 ||
                        (strcmp(kind, "mutelater") == 0 && g_atomic_int_add(&mutelater_medias, 1) > 0);
  if (mute) {
    /* The network sinks go into the pipeline that holds the media's bin. */
    GstObject *top = gst_object_get_parent(GST_OBJECT(pipeline));
    g_signal_connect(top != NULL ? (gpointer)top : (gpointer)pipeline, "deep-element-added",
                     G_CALLBACK(on_mute_element_added), NULL);
    if (top != NULL) gst_object_unref(top);
  }
  gst_object_unref(pipeline);
}

/* Rewrites the range line of a description as ?sdprange= asks. */
static void on_send_message(GstRTSPClient *client, GstRTSPContext *ctx, GstRTSPMessage *message, gpointer data) {
  (void)client; (void)data;
  if (ctx == NULL || ctx->uri == NULL || ctx->uri->query == NULL || ctx->request == NULL) return;
  if (ctx->method != GST_RTSP_DESCRIBE) return;
  const char *form = strstr(ctx->uri->query, "sdprange=");
  if (form == NULL) return;
  form += 9;
  guint8 *body = NULL;
  guint size = 0;
  if (gst_rtsp_message_get_body(message, &body, &size) != GST_RTSP_OK || size == 0) return;
  gchar *text = g_strndup((const gchar *)body, size);
  GString *out = g_string_new(NULL);
  gchar **lines = g_strsplit(text, "\r\n", -1);
  for (gchar **l = lines; *l != NULL; ++l) {
    if (**l == '\0' && l[1] == NULL) break;
    if (g_str_has_prefix(*l, "a=range:npt=")) {
      if (g_str_has_prefix(form, "blank")) g_string_append_printf(out, "a=range: npt=%s\r\n", *l + 12);
      else if (g_str_has_prefix(form, "open")) g_string_append(out, "a=range:npt=0-\r\n");
      else if (g_str_has_prefix(form, "now")) g_string_append(out, "a=range:npt=now-\r\n");
      /* none: the line is left out */
      continue;
    }
    g_string_append_printf(out, "%s\r\n", *l);
  }
  g_strfreev(lines);
  g_free(text);
  gst_rtsp_message_set_body(message, (const guint8 *)out->str, (guint)out->len);
  g_string_free(out, TRUE);
}

static guint g_timeout;

static void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer data) {
  (void)client; (void)data;
  if (g_timeout > 0) gst_rtsp_session_set_timeout(session, g_timeout);
}

static void on_client_connected(GstRTSPServer *server, GstRTSPClient *client, gpointer data) {
  (void)server; (void)data;
  g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), NULL);
  g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), NULL);
}

static gboolean cleanup_sessions(gpointer data) {
  GstRTSPServer *server = data;
  GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
  gst_rtsp_session_pool_cleanup(pool);
  g_object_unref(pool);
  return G_SOURCE_CONTINUE;
}

/* Live TV: the file, looped, sent to the live mount's UDP source in real
 * time by its PCRs. */
static gpointer live_pusher(gpointer data) {
  (void)data;
  GError *error = NULL;
  GSocket *sock = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
  if (sock == NULL) return NULL;
  GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *to = g_inet_socket_address_new(lo, (guint16)g_live_port);
  gint64 start = g_get_monotonic_time();
  double base = 0;
  for (;;) {
    for (gsize pos = 0; pos < g_file.size; pos += CHUNK) {
      gsize n = g_file.size - pos < CHUNK ? g_file.size - pos : CHUNK;
      gint64 due = start + (gint64)((base + time_at(pos)) * 1e6);
      gint64 now = g_get_monotonic_time();
      if (due > now) g_usleep((gulong)(due - now));
      g_socket_send_to(sock, to, (const gchar *)g_file.data + pos, n, NULL, NULL);
    }
    base += time_at(g_file.size);
  }
  return NULL;
}

static void mount(GstRTSPMountPoints *mounts, const char *path, const char *launch, const char *kind, gboolean shared) {
  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch);
  gst_rtsp_media_factory_set_shared(factory, shared);
  g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), (gpointer)kind);
  gst_rtsp_mount_points_add_factory(mounts, path, factory);
}

static guint free_udp_port(void) {
  GSocket *s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, NULL);
  GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *any = g_inet_socket_address_new(lo, 0);
  g_socket_bind(s, any, FALSE, NULL);
  GSocketAddress *bound = g_socket_get_local_address(s, NULL);
  guint port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(lo);
  g_object_unref(s);
  return port;
}

int main(int argc, char **argv) {
  gchar *file = NULL;
  gint port = 0, timeout = 0;
  GOptionEntry entries[] = {
      {"file", 'f', 0, G_OPTION_ARG_FILENAME, &file, "transport-stream file to serve", "FILE"},
      {"port", 'p', 0, G_OPTION_ARG_INT, &port, "RTSP port (0: any free port)", "PORT"},
      {"timeout", 't', 0, G_OPTION_ARG_INT, &timeout, "session time-out in seconds", "S"},
      {"grow-from", 'g', 0, G_OPTION_ARG_DOUBLE, &g_grow_from, "length of /growing at start, seconds", "S"},
      {"cut-at", 'c', 0, G_OPTION_ARG_DOUBLE, &g_cut_at, "where the stream of /cut ends, seconds", "S"},
      {NULL, 0, 0, 0, NULL, NULL, NULL}};
  GError *error = NULL;
  GOptionContext *options = g_option_context_new("- RTSP test server");
  g_option_context_add_main_entries(options, entries, NULL);
  g_option_context_add_group(options, gst_init_get_option_group());
  if (!g_option_context_parse(options, &argc, &argv, &error) || file == NULL) {
    fprintf(stderr, "rtspserver: %s\n", error ? error->message : "--file is required");
    return 2;
  }
  if (!load_file(file)) return 1;
  g_timeout = (guint)timeout;
  g_start_us = g_get_monotonic_time();
  g_live_port = free_udp_port();

  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GstRTSPServer *server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gchar *service = g_strdup_printf("%d", port);
  gst_rtsp_server_set_service(server, service);
  g_free(service);
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
  const char *file_launch = "( appsrc name=src ! rtpmp2tpay name=pay0 pt=33 )";
  mount(mounts, "/rec", file_launch, "rec", FALSE);
  mount(mounts, "/growing", file_launch, "growing", FALSE);
  mount(mounts, "/mute", file_launch, "mute", FALSE);
  mount(mounts, "/mutelater", file_launch, "mutelater", FALSE);
  mount(mounts, "/cut", file_launch, "cut", FALSE);
  gchar *live = g_strdup_printf(
      "( udpsrc address=127.0.0.1 port=%u caps=\"video/mpegts,systemstream=(boolean)true,packetsize=(int)188\" "
      "! tsparse set-timestamps=true ! rtpmp2tpay name=pay0 pt=33 )", g_live_port);
  mount(mounts, "/stream", live, "live", TRUE);
  g_free(live);
  g_object_unref(mounts);
  g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), NULL);
  if (gst_rtsp_server_attach(server, NULL) == 0) {
    fprintf(stderr, "rtspserver: cannot listen\n");
    return 1;
  }
  g_timeout_add_seconds(1, cleanup_sessions, server);
  g_thread_new("live", live_pusher, NULL);
  printf("READY %d\n", gst_rtsp_server_get_bound_port(server));
  fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
