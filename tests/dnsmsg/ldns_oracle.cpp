// ldns as an independent DNS codec for the codec's tests; the same modes and
// canonical lines as oracle.py:
//   ldns_oracle parse   hex messages on stdin, one a line
//   ldns_oracle make    messages written by ldns: "msg <hex>", lines, "end"
#include <ldns/ldns.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void hex(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
}

static void rr_line(const char* tag, const ldns_rr* rr) {
  const ldns_rdf* owner = ldns_rr_owner(rr);
  printf("rr %s ", tag);
  hex(ldns_rdf_data(owner), ldns_rdf_size(owner));
  printf(" %u %u %u ", (unsigned)ldns_rr_get_type(rr), (unsigned)ldns_rr_get_class(rr), (unsigned)ldns_rr_ttl(rr));
  ldns_buffer* b = ldns_buffer_new(512);
  if (ldns_rr_rdata2buffer_wire(b, rr) == LDNS_STATUS_OK) hex(ldns_buffer_begin(b), ldns_buffer_position(b));
  ldns_buffer_free(b);
  printf("\n");
}

static void canon(const ldns_pkt* p) {
  unsigned flags = (unsigned)(ldns_pkt_get_opcode(p) & 0xF) << 11;
  if (ldns_pkt_qr(p)) flags |= 0x8000;
  if (ldns_pkt_aa(p)) flags |= 0x0400;
  if (ldns_pkt_tc(p)) flags |= 0x0200;
  if (ldns_pkt_rd(p)) flags |= 0x0100;
  if (ldns_pkt_ra(p)) flags |= 0x0080;
  if (ldns_pkt_ad(p)) flags |= 0x0020;
  if (ldns_pkt_cd(p)) flags |= 0x0010;
  unsigned rcode = ldns_pkt_get_rcode(p) | (unsigned)ldns_pkt_edns_extended_rcode(p) << 4;
  printf("header %u %04x %u\n", (unsigned)ldns_pkt_id(p), flags, rcode);
  if (ldns_pkt_edns(p)) {
    unsigned ttl = (unsigned)ldns_pkt_edns_version(p) << 16 | ldns_pkt_edns_z(p);
    if (ldns_pkt_edns_do(p)) ttl |= 0x8000;
    printf("edns %06x %u\n", ttl, (unsigned)ldns_pkt_edns_udp_size(p));
    const ldns_rdf* data = ldns_pkt_edns_data(p);
    if (data) {
      const uint8_t* d = ldns_rdf_data(data);
      size_t n = ldns_rdf_size(data);
      for (size_t i = 0; i + 4 <= n;) {
        unsigned code = (unsigned)d[i] << 8 | d[i + 1];
        size_t len = (size_t)d[i + 2] << 8 | d[i + 3];
        if (i + 4 + len > n) break;
        printf("opt %u ", code);
        hex(d + i + 4, len);
        printf("\n");
        i += 4 + len;
      }
    }
  }
  const ldns_rr_list* q = ldns_pkt_question(p);
  for (size_t i = 0; i < ldns_rr_list_rr_count(q); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(q, i);
    printf("q ");
    hex(ldns_rdf_data(ldns_rr_owner(rr)), ldns_rdf_size(ldns_rr_owner(rr)));
    printf(" %u %u\n", (unsigned)ldns_rr_get_type(rr), (unsigned)ldns_rr_get_class(rr));
  }
  const char* tags[] = {"an", "ns", "ar"};
  const ldns_rr_list* sections[] = {ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)};
  for (int s = 0; s < 3; ++s) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(sections[s]); ++i) rr_line(tags[s], ldns_rr_list_rr(sections[s], i));
  }
}

static int parse_mode(void) {
  char* line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) > 0) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (n == 0) continue;
    size_t len = (size_t)n / 2;
    uint8_t* wire = static_cast<uint8_t*>(malloc(len + 1));
    for (size_t i = 0; i < len; ++i) {
      unsigned v;
      sscanf(line + 2 * i, "%2x", &v);
      wire[i] = (uint8_t)v;
    }
    ldns_pkt* p = NULL;
    ldns_status st = ldns_wire2pkt(&p, wire, len);
    if (st != LDNS_STATUS_OK) {
      printf("error %s\n", ldns_get_errorstr_by_id(st));
    } else {
      canon(p);
      ldns_pkt_free(p);
    }
    printf("end\n");
    free(wire);
  }
  free(line);
  return 0;
}

static int add(ldns_pkt* p, ldns_pkt_section s, const char* text) {
  ldns_rr* rr = NULL;
  ldns_status st = ldns_rr_new_frm_str(&rr, text, 0, NULL, NULL);
  if (st != LDNS_STATUS_OK) {
    fprintf(stderr, "ldns cannot read %s: %s\n", text, ldns_get_errorstr_by_id(st));
    return 0;
  }
  ldns_pkt_push_rr(p, s, rr);
  return 1;
}

static int emit(ldns_pkt* p) {
  uint8_t* wire = NULL;
  size_t n = 0;
  if (ldns_pkt2wire(&wire, p, &n) != LDNS_STATUS_OK) return 0;
  printf("msg ");
  hex(wire, n);
  printf("\n");
  ldns_pkt* back = NULL;
  if (ldns_wire2pkt(&back, wire, n) != LDNS_STATUS_OK) return 0;
  canon(back);
  printf("end\n");
  ldns_pkt_free(back);
  free(wire);
  ldns_pkt_free(p);
  return 1;
}

static int make_mode(void) {
  int ok = 1;
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, 4660);
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rd(p, true);
  ldns_pkt_set_ra(p, true);
  ldns_rr* q = NULL;
  ldns_rr_new_question_frm_str(&q, "WwW.Example.COM. IN A", NULL, NULL);
  ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
  const char* answers[] = {
      "WwW.Example.COM. 300 IN CNAME edge.cdn.example.net.",
      "edge.cdn.example.net. 60 IN A 192.0.2.1",
      "edge.cdn.example.net. 60 IN AAAA 2001:db8::1",
      "www.example.com. 10 IN MX 10 mail.example.com.",
      "www.example.com. 10 IN TXT \"v=spf1 -all\" \"say \\\"hi\\\"\"",
      "_sip._udp.example.com. 10 IN SRV 1 2 5060 sip.example.com.",
      "7.2.0.192.in-addr.arpa. 10 IN PTR host.example.com.",
      "a\\.b\\032c.example.com. 10 IN NS ns1.example.com.",
      "www.example.com. 10 IN CAA 0 issue \"ca.example.net\"",
      "d.example.com. 10 IN DNAME other.example.org.",
      "mi.example.com. 10 IN MINFO admin.example.com. errors.example.com.",
  };
  for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) ok &= add(p, LDNS_SECTION_ANSWER, answers[i]);
  ok &= add(p, LDNS_SECTION_AUTHORITY,
            "example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300");
  ok &= add(p, LDNS_SECTION_ADDITIONAL, "ns1.example.com. 10 IN A 192.0.2.53");
  ldns_pkt_set_edns_udp_size(p, 1232);
  ldns_pkt_set_edns_do(p, true);
  ok &= emit(p);

  ldns_pkt* nx = ldns_pkt_new();
  ldns_pkt_set_id(nx, 2);
  ldns_pkt_set_qr(nx, true);
  ldns_pkt_set_aa(nx, true);
  ldns_pkt_set_rcode(nx, LDNS_RCODE_NXDOMAIN);
  ldns_rr* q2 = NULL;
  ldns_rr_new_question_frm_str(&q2, "missing.example.org. IN AAAA", NULL, NULL);
  ldns_pkt_push_rr(nx, LDNS_SECTION_QUESTION, q2);
  ok &= add(nx, LDNS_SECTION_AUTHORITY, "example.org. 900 IN SOA ns.example.org. admin.example.org. 1 2 3 4 5");
  ok &= emit(nx);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "parse") == 0) return parse_mode();
  if (strcmp(argv[1], "make") == 0) return make_mode();
  return 2;
}
