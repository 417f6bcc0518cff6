// The vocabulary of option sets: value type and name of every tag.
#include "zeltsk/zelt_tlv.h"
#include "zelt_tlv_internal.h"

namespace {

using namespace zsk::tlv_type;

// A row holds no tag number: its position in kTags is the tag, and the trailing number comments
// are not checked by anything. A row inserted or dropped in the middle would silently give all
// later tags the type and name of a neighbour. A 193rd row fails to compile, but a missing one
// does not: the last element would be zero-filled, with a null name. A tag is therefore retired by
// changing its row in place, and a new one takes over an existing row.
struct TagDesc {
  // One of the T_ constants. Type and name are set independently: tag 5 is T_UNREG yet named, tag
  // 41 is T_UNREG without a name, and tag 191 is T_NONE but named "END". Code that wants to know
  // whether a tag has a typed value must look at the type and not infer it from the name.
  int type;
  // A string literal with static lifetime, or null where the number has no name, as for tags 34,
  // 41 to 44 and 92. Because of those nulls the field must not go straight into a format string or
  // a std::string; zelt_tag2str does the substitution.
  const char *name;
};

// The vocabulary: value type and name of tags 0 to 191.
constexpr TagDesc kTags[192] = {
    // clang-format off
    {T_UNREG, "UNUSED"},  // 0
    {T_U32, "SESS_OPENSESS_VER"},  // 1
    {T_STR, "SESS_UUID"},  // 2
    {T_U8, "SESS_ID"},  // 3
    {T_U8, "SESS_SIZE_ID"},  // 4
    {T_UNREG, "SESS_ERROR_UNKNOWN_TYPE"},  // 5
    {T_UNREG, "SESS_LOCAL_USER"},  // 6
    {T_UNREG, "SESS_LOGIN_USER"},  // 7
    {T_UNREG, "SESS_TOKEN"},  // 8
    {T_UNREG, "SESS_COOKIE"},  // 9
    {T_U8, "SESS_CIPHER"},  // 10
    {T_U32, "SESS_DGRAM_SZ"},  // 11
    {T_U32, "SESS_DGRAM_BACK_SZ"},  // 12
    {T_UNREG, "SESS_USER_STR"},  // 13
    {T_U8, "SESS_VERBOSE"},  // 14
    {T_BIN, "SESS_FILE_PASS_STRENGTH"},  // 15
    {T_U8, "SESS_TX_RATE_POLICY"},  // 16
    {T_U64, "SESS_TX_RATE_TARGET"},  // 17
    {T_U64, "SESS_TX_RATE_MIN"},  // 18
    {T_U8, "SESS_TX_RATECAP_POLICY"},  // 19
    {T_U64, "SESS_TX_RATECAP_TARGET"},  // 20
    {T_U64, "SESS_TX_RATECAP_MIN"},  // 21
    {T_U32, "SESS_TX_RATE_TPERC"},  // 22
    {T_U32, "SESS_TX_RATE_MPERC"},  // 23
    {T_U16, "SESS_TX_RATE_QWEIGHT"},  // 24
    {T_U32, "SESS_TX_RATE_PRIORITY"},  // 25
    {T_U8, "SESS_TX_RATE_POLICY_LOCK"},  // 26
    {T_U8, "SESS_TX_RATE_PRIORITY_LOCK"},  // 27
    {T_U8, "SESS_TX_RATE_MIN_LOCK"},  // 28
    {T_U8, "SESS_TX_RATE_TARGET_LOCK"},  // 29
    {T_U32, "SESS_TX_RATE_AGGRESSIVE"},  // 30
    {T_U8, "SESS_RTT_AUTOCORRECT"},  // 31
    {T_U16, "SESS_TX_NET_RC_MODULE"},  // 32
    {T_U32, "SESS_SEC_CIPHER"},  // 33
    {T_NONE, nullptr},  // 34
    {T_BIN, "SESS_SEC_HEADER_KEY"},  // 35
    {T_BIN, "SESS_SEC_KEY"},  // 36
    {T_U32, "SESS_SEQ_NUM_SEND"},  // 37
    {T_U32, "SESS_SEQ_NUM_RECV"},  // 38
    {T_U32, "SESS_CTRL_HMAC_ALG"},  // 39
    {T_BIN, "SESS_MAC_KEY"},  // 40
    {T_UNREG, nullptr},  // 41
    {T_UNREG, nullptr},  // 42
    {T_UNREG, nullptr},  // 43
    {T_UNREG, nullptr},  // 44
    {T_STR, "SESS_OX_OS"},  // 45
    {T_STR, "SESS_OX_VERSION"},  // 46
    {T_UNREG, nullptr},  // 47
    {T_U32, "SESS_UDPINI_VER"},  // 48
    {T_U8, "SESS_IPV6"},  // 49
    {T_ADDR4, "SESS_LOCAL_IP"},  // 50
    {T_ADDR4, "SESS_PEER_IP"},  // 51
    {T_U16, "SESS_UDP_PORT"},  // 52
    {T_U16, "SESS_RETRY_TIMEOUT"},  // 53
    {T_U32, "SESS_BWMEAS_VER"},  // 54
    {T_U8, "SESS_BWMEAS_OP"},  // 55
    {T_U8, "SESS_BWMEAS_PEER_OP"},  // 56
    {T_U32, "SESS_BWMEAS_TL"},  // 57
    {T_U32, "SESS_BWMEAS_OBS_LEN"},  // 58
    {T_U32, "SESS_BWMEAS_PROBE_SIZE"},  // 59
    {T_U32, "SESS_BWMEAS_PROBE_RATE_KBPS"},  // 60
    {T_U64, "SESS_BWMEAS_PRESETBW"},  // 61
    {T_U8, "SESS_TX_RATE_TCP_FAIR"},  // 62
    {T_U32, "SESS_TX_RATECAP_PRIORITY"},  // 63
    {T_U32, "SESS_DATA_VER"},  // 64
    {T_U8, "SESS_DATA_OP"},  // 65
    {T_UNREG, "SESS_DATA_SRCLIST"},  // 66
    {T_UNREG, "SESS_DATA_DST"},  // 67
    {T_U8, "SESS_DATA_DST_MUSTBEDIR"},  // 68
    {T_UNREG, "SESS_DATA_DST_PREEXISTS"},  // 69
    {T_UNREG, "SESS_DATA_CIPHER"},  // 70
    {T_U8, "SESS_DATA_RESUME"},  // 71
    {T_U8, "SESS_DATA_CREATEPOLICY"},  // 72
    {T_U32, "SESS_DATA_PIPELINE_DEPTH"},  // 73
    {T_U32, "SESS_DATA_MAX_REX"},  // 74
    {T_UNREG, "SESS_EXCLUDE_PATTERN"},  // 75
    {T_U32, "SESS_CLUSTER_NUM_NODES"},  // 76
    {T_U32, "SESS_CLUSTER_NODE_ID"},  // 77
    {T_U8, "SESS_DATA_OVERWRPOLICY"},  // 78
    {T_UNREG, "SESS_FALLBACK_PROTOCOL"},  // 79
    {T_U32, "SESS_RESULT_ERRCODE"},  // 80
    {T_UNREG, "SESS_RESULT_ERRSTR"},  // 81
    {T_UNREG, "SESS_RESULT_RTT"},  // 82
    {T_UNREG, "SESS_RESULT_REXRTT"},  // 83
    {T_UNREG, "SESS_RESULT_REXBLKS"},  // 84
    {T_UNREG, "SESS_RESULT_TOTBLKS"},  // 85
    {T_UNREG, "SESS_RESULT_CTLMSGS_SENT"},  // 86
    {T_UNREG, "SESS_RESULT_CTLMSGS_RCVD"},  // 87
    {T_UNREG, "SESS_RESULT_REXREQS_SENT"},  // 88
    {T_UNREG, "SESS_RESULT_REXREQS_RCVD"},  // 89
    {T_UNREG, "SESS_KEEPALIVE"},  // 90
    {T_UNREG, "SESS_SRCBASE"},  // 91
    {T_NONE, nullptr},  // 92
    {T_NONE, nullptr},  // 93
    {T_UNREG, "SESS_MODULE_PASSWD"},  // 94
    {T_NONE, nullptr},  // 95
    {T_U8, "SESS_RX_RATE_POLICY"},  // 96
    {T_U64, "SESS_RX_RATE_TARGET"},  // 97
    {T_U64, "SESS_RX_RATE_MIN"},  // 98
    {T_U8, "SESS_RX_RATECAP_POLICY"},  // 99
    {T_U64, "SESS_RX_RATECAP_TARGET"},  // 100
    {T_U64, "SESS_RX_RATECAP_MIN"},  // 101
    {T_U32, "SESS_RX_RATE_TPERC"},  // 102
    {T_U32, "SESS_RX_RATE_MPERC"},  // 103
    {T_U16, "SESS_RX_RATE_QWEIGHT"},  // 104
    {T_U32, "SESS_RX_RATE_PRIORITY"},  // 105
    {T_U8, "SESS_RX_RATE_POLICY_LOCK"},  // 106
    {T_U8, "SESS_RX_RATE_PRIORITY_LOCK"},  // 107
    {T_U8, "SESS_RX_RATE_MIN_LOCK"},  // 108
    {T_U8, "SESS_RX_RATE_TARGET_LOCK"},  // 109
    {T_U32, "SESS_RX_RATE_AGGRESSIVE"},  // 110
    {T_NONE, nullptr},  // 111
    {T_UNREG, "TRANSFER_BYTES_PROG"},  // 112
    {T_UNREG, "FILE_BYTES_PROG"},  // 113
    {T_UNREG, "DATAXFER_USEC_ELAPSED"},  // 114
    {T_UNREG, "SESS_PATHS_COMPLETE"},  // 115
    {T_UNREG, "SESS_CHUNKED_PATHS"},  // 116
    {T_U8, "SESS_FILE_PAIR_LIST"},  // 117
    {T_ADDR4, "SESS_FORWARDED_FOR"},  // 118
    {T_U32, "SESS_REAL_DATA_VER"},  // 119
    {T_U8, "SESS_RX_VLINK_ENABLED"},  // 120
    {T_U16, "SESS_RX_VLINK_ID"},  // 121
    {T_U64, "SESS_RX_VLINK_SPEED"},  // 122
    {T_NONE, nullptr},  // 123
    {T_NONE, nullptr},  // 124
    {T_U16, "SESS_RX_NET_RC_MODULE"},  // 125
    {T_U8, "SESS_RX_RATE_TCP_FAIR"},  // 126
    {T_U32, "SESS_RX_RATECAP_PRIORITY"},  // 127
    {T_UNREG, "DS_STATS_SRC_ARGS_SCANS_ATTEMPTED"},  // 128
    {T_UNREG, "DS_STATS_SRC_ARGS_SCANS_COMPLETED"},  // 129
    {T_UNREG, "DS_STATS_SRC_PATH_SCANS_ATTEMPTED"},  // 130
    {T_UNREG, "DS_STATS_SRC_PATH_SCANS_FAILED"},  // 131
    // clang-format on
    {T_UNREG, "DS_STATS_SRC_PATH_SCANS_IRREG_SKIPPED"},  // 132
                                                         // clang-format off
    {T_UNREG, "DS_STATS_SRC_PATH_EXCLUDED"},  // 133
    {T_UNREG, "DS_STATS_SRC_DIR_SCANS_COMPLETED"},  // 134
    {T_UNREG, "DS_STATS_SRC_FILE_SCANS_COMPLETED"},  // 135
    {T_UNREG, "DS_STATS_DIR_CREATES_ATTEMPTED"},  // 136
    {T_UNREG, "DS_STATS_DIR_CREATES_FAILED"},  // 137
    {T_UNREG, "DS_STATS_DIR_CREATES_PASSED_EXISTED"},  // 138
    {T_UNREG, "DS_STATS_FILE_TRANSFERS_ATTEMPTED"},  // 139
    {T_UNREG, "DS_STATS_FILE_TRANSFERS_FAILED"},  // 140
    {T_UNREG, "DS_STATS_FILE_TRANSFERS_PASSED"},  // 141
    {T_UNREG, "DS_STATS_SRC_BYTES_XFER_DONE"},  // 142
    {T_UNREG, "DS_STATS_FILE_TRANSFERS_NOXFER"},  // 143
    {T_U8, "SESS_TX_VLINK_ENABLED"},  // 144
    {T_U16, "SESS_TX_VLINK_ID"},  // 145
    {T_U64, "SESS_TX_VLINK_SPEED"},  // 146
    {T_U32, "SESS_TX_VLINK_QMAX"},  // 147
    {T_U32, "SESS_TX_VLINK_QMIN"},  // 148
    {T_U32, "SESS_TX_VLINK_K_IN"},  // 149
    {T_U32, "SESS_TX_VLINK_K_OUT"},  // 150
    {T_U32, "SESS_XOPT_FLAGS"},  // 151
    {T_U8, "SESS_CALC_JOBSIZE"},  // 152
    {T_ADDR6, "SESS_LOCAL_IP6"},  // 153
    {T_ADDR6, "SESS_PEER_IP6"},  // 154
    {T_U8, "SESS_VLINK_PROTO_VER"},  // 155
    {T_UNREG, "SESS_DATA_TIME_META_POLICY"},  // 156
    {T_UNREG, "SESS_QX_ID"},  // 157
    {T_UNREG, "SESS_QX_RETRY"},  // 158
    {T_UNREG, "SESS_METATAGS"},  // 159
    {T_UNREG, "SESS_FILE_PASS"},  // 160
    {T_UNREG, "SESS_HEAD_TOKEN"},  // 161
    {T_UNREG, "SESS_SUBCHUNK_TOKEN"},  // 162
    {T_UNREG, "SESS_REMOTE_HOST"},  // 163
    {T_UNREG, "SESS_PEER_NODE_ID"},  // 164
    {T_UNREG, "SESS_PEER_CLUSTER_ID"},  // 165
    {T_UNREG, "SESS_3_3_BUG"},  // 166
    {T_U8, "SESS_FILE_CSUM_TYPE"},  // 167
    {T_UNREG, "SESS_UDP_MAC_ADDRESS"},  // 168
    {T_U64, "SESS_EXCLUDE_OLDER_THAN"},  // 169
    {T_U64, "SESS_EXCLUDE_NEWER_THAN"},  // 170
    {T_U8, "SESS_SAVE_BEFORE_OVERWRITE"},  // 171
    {T_UNREG, "SESS_SERVER_SSH_PORT"},  // 172
    {T_UNREG, "SESS_ARCHIVE_DIR"},  // 173
    {T_U8, "SESS_SUPPORTED_UDP_CRYPTO"},  // 174
    {T_U8, "SESS_STDIOTAR_DEST"},  // 175
    {T_U8, "SESS_DELETE_BEFORE_XFER"},  // 176
    {T_U8, "SESS_DELETE_AFTER_XFER"},  // 177
    {T_U64, "SESS_CLUSTER_MULTI_SESSION_THRESHOLD"},  // 178
    {T_UNREG, "SESS_READ_BLOCK_SIZE"},  // 179
    {T_UNREG, "SESS_WRITE_BLOCK_SIZE"},  // 180
    {T_U8, "SESS_REMOVE_EMPTY_SOURCE_DIR"},  // 181
    {T_UNREG, "SESS_FILTER_PATTERN"},  // 182
    {T_UNREG, "SESS_SUBPROCESS_MODE"},  // 183
    {T_UNREG, "SESS_SOURCE_DISPLAY_BUF"},  // 184
    {T_UNREG, "SESS_SOURCE_DELIMITED_BUF"},  // 185
    {T_UNREG, "SESS_SOURCE_PREFIX"},  // 186
    {T_U8, "SESS_TX_PREDICTOR"},  // 187
    {T_U8, "SESS_RX_PREDICTOR"},  // 188
    {T_U8, "SESS_TX_TARGET_QUEUE_MODE"},  // 189
    {T_U8, "SESS_RX_TARGET_QUEUE_MODE"},  // 190
    {T_NONE, "END"},  // 191
                                                         // clang-format on
};

}  // namespace

extern "C" {

// Gives a printable name for whatever number it is handed, so callers can log a tag taken from a
// peer without checking it first. The result is never null, points to static storage and must not
// be freed. Tag 46 gives "SESS_OX_VERSION" with its prefix; tag 41, which has a row but no name,
// and tag 200, which has no row, both give "UNKNOWN".
const char *zelt_tag2str(unsigned tag) {
  // The range test has to come first, since && then keeps kTags from being indexed past its end.
  // The parameter is unsigned, so a negative number passed by a caller arrives as a huge one and
  // fails the same test; no separate check for below zero is needed.
  if (tag < 192 && kTags[tag].name) return kTags[tag].name;
  // Shared by numbers outside the table and rows with a null name, so this text does not tell a
  // caller which of the two it met. The real name "UNUSED" of tag 0 is a different answer and
  // comes from the table.
  return "UNKNOWN";
}

// Tells how the value of a tag is to be read, from the table alone: no set is involved, so the
// answer says nothing about whether the tag is present in one. Tag 10 gives T_U8, tag 17 T_U64,
// tag 50 T_ADDR4 and tag 5 T_UNREG.
int zelt_tag_type(unsigned tag) {
  // Numbers from 192 up get T_NONE, the same answer as rows such as 34 and 191, so a caller needs
  // no range check of its own. Such numbers can really occur: a four-byte entry header carries the
  // tag in a full byte, which reaches 255. Enlarging the table means changing the 192 here, in
  // zelt_tag2str and in the declaration of kTags together.
  return tag < 192 ? kTags[tag].type : T_NONE;
}

}  // extern "C"
