// The 54 rows of the help document, in registration order: data only, one row per method.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "methods/help.hpp"

namespace tellwyn::methods {
namespace {

// Descriptions shared by every row that takes the parameter, unless a row writes its own.
constexpr std::string_view kAgentID = "string (required) — the agent id";
// Programs depend on this wording as well as people: the contract test takes the word before the
// first space as the type and "(required)" as the mark of a required parameter. Dropping the mark
// here would make number_id optional in the help of every row that uses this text, and the test
// would then report each of those methods. tellwyn.send_message writes its own text for number_id,
// because there the parameter is optional.
constexpr std::string_view kNumberID = "string (required) — the number id";
// Used under the name call_id by the rows that act on one existing call: reading it, ending it and
// fetching its transcript. tellwyn.place_call has no such parameter, since the id is what it
// returns.
constexpr std::string_view kCallID = "string (required) — the call id";
// Shared by the rows that work on one conversation, from reading it to setting its background. In
// each of them the id is required, so a row where it may be left out needs a text of its own
// without the mark.
constexpr std::string_view kConversationID = "string (required) — the conversation id";
// For reading, updating and deleting a saved contact. In tellwyn.update_contact it is the one
// required parameter; the others there carry no mark, in line with the summary that only the
// fields sent are changed.
constexpr std::string_view kContactID = "string (required) — the contact id";
// Names no default and no maximum, because it has to hold for every list that uses it. Rows with
// known limits write their own text, such as "string — page size (default 50, max 200)" in
// tellwyn.list_number_messages. Adding "max" and a number here would state that bound for all the
// other lists too, and the contract test would compare it with the upper bound of each
// whole-number parameter.
constexpr std::string_view kLimit = "string — page size";
// The word "string" is the type in the help even where the value is a number in digits, as with
// days of tellwyn.usage_daily. tellwyn.list_agents writes its own text, because only there a
// default of 0 is stated.
constexpr std::string_view kOffset = "string — pagination offset";
// Shared by the two rows about webhook deliveries, the list and the statistics, so that both
// describe their window in the same words. It has no "(required)", so callers may leave it out.
constexpr std::string_view kHours = "string — look-back window in hours";
// The type word is "number" here, unlike the paging texts above, so the contract must give timeout
// the matching type. Both rows that set a webhook use it, for the account and for one agent, which
// keeps the two descriptions the same.
constexpr std::string_view kTimeout = "number — delivery timeout";

// Builds one row of the cloud plane and fills in what those rows have in common. The three leading
// texts have the same type, so only their order tells method, duration and summary apart. Every
// view is copied into a string that the row owns, so the row does not depend on the arguments
// afterwards. Cost and Roundtrip stay empty, and the encoder then leaves out both members; what a
// call costs is told in the summary.
methodDoc cloud(std::string_view method, std::string_view duration, std::string_view summary,
                std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  methodDoc d;
  d.Method = method;
  // This exact word decides three things: splitPlanes puts the row under cloud_methods, the
  // contract test demands a contract for the method, and the row is counted in that test's total
  // of 52.
  d.Plane = "cloud";
  d.Kind = "utility";
  d.Summary = summary;
  // The map sorts by name, so the order in which a row lists its parameters does not reach the
  // document. If a name is given twice, emplace keeps the first text and drops the second without
  // a word. emplace also builds both strings from the views directly, which is needed because a
  // string_view does not convert to a string implicitly. An empty list leaves the map empty.
  for (const auto& [name, text] : params) d.Params.emplace(name, text);
  // Should be one of the keys that helpHandler describes under duration_classes: fast, med or
  // slow. Nothing here checks it, so a new class must be described there as well, or readers of
  // the document find no meaning for the word.
  d.Duration = duration;
  return d;
}

// Makes the whole table in one go: the cloud rows in the initializer, then the two local rows
// appended by hand. Readers see them in this order under "methods", and splitting by plane keeps
// it. Called only to initialise the static in helpMethods, so the cost of building and copying the
// strings is paid once.
std::vector<methodDoc> buildRows() {
  // A new row needs more than its text. The contract test looks up each method by name and
  // compares parameter names, required marks, type words and choices, so the contract must change
  // with the row, and the fixed total in the test too. For a choice list every value the contract
  // allows must occur in the description, spelled the same. The position of a row is free as far
  // as that test goes, since it does not compare the order of this table with the routes.
  std::vector<methodDoc> rows{
      cloud("tellwyn.usage", "fast",
            "Account status: plan, phone-number hold limit (used/limit/remaining), and "
            "message/call/webhook stats. Call this first to orient in a session. Read-only; no "
            "charge.",
            {}),
      cloud("tellwyn.usage_daily", "fast",
            "Daily usage breakdown for the last N days (max 365). Read-only.",
            {
                {"days", "string — how many days back (default 30, max 365)"},
            }),
      cloud("tellwyn.usage_monthly", "fast",
            "Monthly usage breakdown (messages, calls, minutes and spend per month) for the last "
            "N months. Read-only.",
            {
                {"months", "string — how many months back"},
            }),
      cloud("tellwyn.usage_by_number", "fast",
            "Usage broken down per phone number on the account (messages, calls and spend of each "
            "number). Read-only.",
            {}),
      cloud("tellwyn.usage_by_agent", "fast",
            "Usage broken down per agent over the last week, month or year; pass tz so the period "
            "follows your human's calendar. Read-only.",
            {
                {"period", "string (required) — week | month | year"},
                {"tz", "string — IANA timezone, e.g. America/New_York"},
            }),
      cloud("tellwyn.list_voices", "fast",
            "List available text-to-speech voices (voice_id, voice_name, provider, gender, "
            "accent, preview_audio_url) across ElevenLabs, Cartesia, OpenAI, and platform voices. "
            "gender/accent/preview may be null — do not crash on missing fields. Use voice_id "
            "when creating/updating an agent. Read-only.",
            {}),
      cloud("tellwyn.list_agents", "fast",
            "List the account's agents (phone personas) with their ids, names, voice settings and "
            "attached numbers, paginated by offset. Use an agent's id for calls, messages and "
            "webhooks. Read-only.",
            {
                {"offset", "string — pagination offset (default 0)"},
            }),
      cloud(
          "tellwyn.create_agent", "med",
          "Create an agent (phone persona). For AI-driven use pass voiceMode:\"hosted\" "
          "explicitly (the backend defaults to \"webhook\", which needs a configured webhook or "
          "inbound calls fail). systemPrompt is required for hosted. Pick a voice from "
          "tellwyn.list_voices. Free (no telephony spend).",
          {
              {"ambientSound", "string — none | office | coffee-shop | outdoor"},
              {"beginMessage", "string — What the agent says first when a call connects"},
              {"denoisingMode",
               "string — noise-cancellation (default) | noise-and-background-speech-cancellation"},
              {"enableBackchannel",
               "boolean — agent interjects \"mhmm\" while listening (default true)"},
              {"enableMessaging",
               "boolean — hosted agent may send/read texts mid-call (default true)"},
              {"interruptionSensitivity",
               "number — 0.0–1.0, how easily callers can barge in (default 0.8)"},
              {"language", "string — BCP-47 locale, e.g. en-US, es-ES, ja-JP"},
              {"maxSilenceMs",
               "number — hang up after this many ms of caller silence (default 600000)"},
              {"modelTier",
               "string — \"turbo\" | \"balanced\" (default) | \"max\" — speed vs quality"},
              {"name", "string (required) — Display name for the agent"},
              {"sttMode", "string — \"fast\" (default) | \"accurate\" (exact names/numbers)"},
              {"systemPrompt",
               "string — Personality/instructions during hosted calls. Required if "
               "voiceMode=hosted."},
              {"transferNumber", "string — E.164 number to transfer calls to on request"},
              {"voice",
               "string — voice_id from tellwyn.list_voices (default: Skylar — Friendly Guide)"},
              {"voiceMode",
               "string — \"hosted\" (recommended — Tellwyn runs the LLM) | \"webhook\" (each turn "
               "POSTed to your endpoint). Defaults to webhook."},
              {"voiceSpeed", "number — 0.5–2.0 speech-speed multiplier (1.0 normal)"},
              {"voicemailMessage", "string — What to say if the callee goes to voicemail"},
          }),
      cloud("tellwyn.get_agent", "fast",
            "Get one agent with its settings and attached numbers (id, name, voice, voiceMode, "
            "modelTier, numbers). Check here that an agent has a number before placing a call or "
            "sending a message. Read-only.",
            {
                {"agent_id", kAgentID},
            }),
      cloud("tellwyn.update_agent", "med",
            "Update an agent: only the fields you send change, and any agent field may be sent "
            "(systemPrompt, voice, modelTier, …). Pick a new voice from tellwyn.list_voices. Free.",
            {
                {"agent_id", kAgentID},
                {"modelTier", "string — turbo|balanced|max"},
                {"systemPrompt", "string — new instructions (any agent field may be updated)"},
                {"voice", "string — new voice_id"},
            }),
      cloud("tellwyn.delete_agent", "fast",
            "Delete an agent (phone persona). This cannot be undone — confirm with your human "
            "first, and move its numbers to another agent with tellwyn.attach_number if they are "
            "still needed. Free.",
            {
                {"agent_id", kAgentID},
            }),
      cloud("tellwyn.attach_number", "fast",
            "Attach a phone number (numberId from tellwyn.buy_number, tellwyn.mynumber or "
            "tellwyn.list_numbers) to an agent, so the agent answers calls and messages on it and "
            "can call and text from it. Free.",
            {
                {"agent_id", kAgentID},
                {"numberId", "string (required) — the number id to attach"},
            }),
      cloud("tellwyn.detach_number", "fast",
            "Detach a phone number from an agent. The number stays on the account; release it "
            "with tellwyn.release_number if it is no longer needed. Free.",
            {
                {"agent_id", kAgentID},
                {"number_id", kNumberID},
            }),
      cloud("tellwyn.list_agent_conversations", "fast",
            "List an agent's conversation threads, newest first, paginated by limit/offset. Open "
            "one with tellwyn.get_conversation. Read-only.",
            {
                {"agent_id", kAgentID},
                {"limit", kLimit},
                {"offset", kOffset},
            }),
      cloud("tellwyn.list_agent_calls", "fast",
            "List an agent's calls (id, direction, status, startedAt, durationSeconds), paginated "
            "by limit/offset. Read a call's outcome with tellwyn.get_call. Read-only.",
            {
                {"agent_id", kAgentID},
                {"limit", kLimit},
                {"offset", kOffset},
            }),
      cloud("tellwyn.list_numbers", "fast",
            "List the active phone numbers of the whole account (id, phoneNumber, status, "
            "agentId), paginated by offset. The account is shared: to find the numbers THIS host "
            "bought, use tellwyn.mynumber instead. Read-only.",
            {
                {"offset", kOffset},
            }),
      cloud("tellwyn.buy_number", "med",
            "Provision a new US/CA phone number. COSTS $3.00 from your $5 Karvo budget (402 if it "
            "would overdraw). The provisioned number is saved to this host's ~/.karvo/.tellwyn so "
            "you can recall it later with tellwyn.mynumber — no need to store it yourself. "
            "Optionally attach to an agent and request an area code.",
            {
                {"agentId", "string — attach the new number to this agent immediately"},
                {"areaCode", "string — 3-digit area code, e.g. \"415\""},
                {"country", "string (required) — \"US\" | \"CA\""},
            }),
      cloud("tellwyn.get_number", "fast",
            "Get one phone number (id, phoneNumber, status, agentId) with its capabilities. "
            "Read-only.",
            {
                {"number_id", kNumberID},
            }),
      cloud("tellwyn.release_number", "fast",
            "Release a phone number from the account. It stops receiving calls and messages and "
            "cannot be got back — confirm with your human first. Free to call.",
            {
                {"number_id", kNumberID},
            }),
      cloud("tellwyn.list_number_messages", "fast",
            "List messages on a number (inbound + outbound), newest first, cursor-paginated. THE "
            "non-websocket way to detect SMS replies: poll with the `after` cursor and filter "
            "direction==\"inbound\". Read-only.",
            {
                {"after",
                 "string — ISO timestamp cursor — messages after this time (advance it each poll)"},
                {"before", "string — ISO timestamp cursor — messages before this time"},
                {"limit", "string — page size (default 50, max 200)"},
                {"number_id", kNumberID},
            }),
      cloud("tellwyn.list_number_calls", "fast",
            "List the calls on a number (inbound + outbound), newest first, paginated by "
            "limit/offset. Read-only.",
            {
                {"limit", kLimit},
                {"number_id", kNumberID},
                {"offset", kOffset},
            }),
      cloud("tellwyn.get_contact_card", "fast",
            "Get the contact card that recipients see for a number (displayName, firstName, "
            "lastName, avatarUrl). Read-only.",
            {
                {"number_id", kNumberID},
            }),
      cloud("tellwyn.set_contact_card", "fast",
            "Create or replace the contact card that recipients see for a number (display name, "
            "first and last name, avatar image). Free.",
            {
                {"avatarUrl", "string — public HTTPS URL of an avatar image"},
                {"displayName", "string — display name"},
                {"firstName", "string — contact card first name"},
                {"lastName", "string — contact card last name"},
                {"number_id", kNumberID},
            }),
      cloud("tellwyn.delete_contact_card", "fast",
            "Remove a number's contact card; recipients then see the bare number. Free.",
            {
                {"number_id", kNumberID},
            }),
      cloud("tellwyn.send_message", "med",
            "Send an SMS/iMessage. COSTS MONEY (~$0.01–0.02, debited from your $5 budget → 402 if "
            "over). Auto-delivers over iMessage when both sides support it, else SMS/MMS — the "
            "response `channel` (sms|mms|imessage) tells you how it went. E.164 for `to_number` "
            "(or a group id grp_… for an iMessage group). iMessage-only extras (send_style, "
            "reply_to_message_id) are silently ignored on SMS.",
            {
                {"agent_id", "string (required) — the sending agent (must have a number attached)"},
                {"body", "string (required) — message text (may be empty if sending media only)"},
                {"from_number",
                 "string — exact E.164 number to send from (alternative to number_id)"},
                {"media_url", "string — public HTTPS URL of one image/file to attach"},
                {"media_urls", "array — multiple media URLs (image carousel on iMessage)"},
                {"number_id", "string — specific number to send from (if the agent has several)"},
                {"reply_to_message_id",
                 "string — iMessage only — thread inline under an earlier message id"},
                {"send_style",
                 "string — iMessage only — "
                 "slam|loud|gentle|invisible|confetti|balloons|fireworks|celebration|lasers|"
                 "spotlight|echo|love"},
                {"to_number",
                 "string (required) — recipient in E.164 (+14155551234) or an iMessage group id "
                 "(grp_…)"},
            }),
      cloud("tellwyn.react", "fast",
            "Send a tapback reaction to a message. iMessage ONLY — returns 400 on SMS. Free.",
            {
                {"message_id", "string (required) — the message id"},
                {"reaction",
                 "string (required) — love | like | dislike | laugh | emphasize | question"},
            }),
      cloud("tellwyn.list_calls", "fast",
            "List the account's calls, newest first, optionally filtered by direction and status, "
            "paginated by limit/offset. Read-only.",
            {
                {"direction", "string — inbound | outbound"},
                {"limit", kLimit},
                {"offset", kOffset},
                {"status", "string — in-progress | completed | failed"},
            }),
      cloud(
          "tellwyn.place_call", "med",
          "Place an OUTBOUND voice call. COSTS MONEY (per-minute, ~$0.05+, debited from your $5 "
          "budget → 402 if over). With `systemPrompt` the AI runs the call autonomously "
          "(recommended); without it, each turn is POSTed to the agent's webhook. Returns a "
          "call id IMMEDIATELY (async) — the phone rings in a second or two. Then POLL "
          "tellwyn.get_call every few seconds until status is completed/failed to read the "
          "transcript. Cannot call 911 / N11 / crisis lines (blocked).",
          {
              {"agentId",
               "string (required) — the agent placing the call (must have a number attached)"},
              {"fromNumberId", "string — specific number to call from (if the agent has several)"},
              {"initialGreeting",
               "string — the first line the AI says (auto-generated if omitted)"},
              {"systemPrompt",
               "string — instructions for an autonomous call (recommended). Runs hosted regardless "
               "of the agent's voiceMode."},
              {"toNumber", "string (required) — recipient in E.164"},
              {"variables", "object — template variables injected into the prompt"},
              {"voice", "string — override the agent's default voice for this call"},
          }),
      cloud("tellwyn.get_call", "fast",
            "Get a call and its embedded transcripts[]. THE poll target for a call outcome (no "
            "websockets): call every few seconds until status is completed or failed (in-progress "
            "means partial/empty transcript). Also carries durationSeconds, startedAt, endedAt. "
            "Read-only.",
            {
                {"call_id", kCallID},
            }),
      cloud("tellwyn.end_call", "fast",
            "Terminate an in-progress call. status/endedAt settle shortly after via the provider "
            "— keep polling tellwyn.get_call until terminal. Free.",
            {
                {"call_id", kCallID},
            }),
      cloud("tellwyn.get_transcript", "fast",
            "Get the full transcript of a call (speaker turns in order). For a call still in "
            "progress, poll tellwyn.get_call until it is completed or failed. Read-only.",
            {
                {"call_id", kCallID},
            }),
      cloud("tellwyn.list_conversations", "fast",
            "List conversation threads (id, participants, last message, updatedAt), newest first, "
            "paginated by offset. Read-only.",
            {
                {"offset", kOffset},
            }),
      cloud("tellwyn.get_conversation", "fast",
            "Get one conversation thread with its metadata and its recent messages (message_limit "
            "sets how many). Read-only.",
            {
                {"conversation_id", kConversationID},
                {"message_limit", "string — how many recent messages to include"},
            }),
      cloud("tellwyn.update_conversation", "fast",
            "Store arbitrary JSON metadata on a conversation thread — notes or state that you "
            "want back on a later turn. Free.",
            {
                {"conversation_id", kConversationID},
                {"metadata", "object (required) — arbitrary JSON context to store on the thread"},
            }),
      cloud("tellwyn.list_conversation_messages", "fast",
            "List a conversation's messages, cursor-paginated by after/before timestamps. Poll "
            "with the `after` cursor to pick up new replies in the thread. Read-only.",
            {
                {"after", "string — ISO timestamp cursor"},
                {"before", "string — ISO timestamp cursor"},
                {"conversation_id", kConversationID},
                {"limit", "string — page size (default 50, max 200)"},
            }),
      cloud("tellwyn.typing", "fast",
            "Show a typing indicator in a conversation (iMessage), e.g. while you compose a "
            "longer reply. Free.",
            {
                {"conversation_id", kConversationID},
            }),
      cloud("tellwyn.set_background", "fast",
            "Set a conversation's chat background (iMessage) to an image at a public HTTPS URL. "
            "Free.",
            {
                {"conversation_id", kConversationID},
                {"image_url", "string (required) — public HTTPS URL of the background image"},
            }),
      cloud("tellwyn.clear_background", "fast",
            "Clear a conversation's chat background image. Free.",
            {
                {"conversation_id", kConversationID},
            }),
      cloud("tellwyn.list_contacts", "fast",
            "List saved contacts (id, name, phoneNumber, email, notes), searchable by name or "
            "phone, paginated by limit/offset. Read-only.",
            {
                {"limit", kLimit},
                {"offset", kOffset},
                {"search", "string — filter by name or phone"},
            }),
      cloud("tellwyn.create_contact", "fast",
            "Save a contact (name and E.164 phone number, optionally email and notes), so calls "
            "and conversations with them carry a name. Free.",
            {
                {"email", "string — optional email"},
                {"name", "string (required) — contact name"},
                {"notes", "string — optional freeform notes"},
                {"phoneNumber", "string (required) — contact phone, E.164"},
            }),
      cloud("tellwyn.get_contact", "fast",
            "Get one saved contact (id, name, phoneNumber, email, notes). Read-only.",
            {
                {"contact_id", kContactID},
            }),
      cloud("tellwyn.update_contact", "fast",
            "Update a saved contact; only the fields you send change. Free.",
            {
                {"contact_id", kContactID},
                {"email", "string — new email"},
                {"name", "string — new name"},
                {"notes", "string — new notes"},
                {"phoneNumber", "string — new phone, E.164"},
            }),
      cloud("tellwyn.delete_contact", "fast", "Delete a saved contact. Free.",
            {
                {"contact_id", kContactID},
            }),
      cloud("tellwyn.get_webhook", "fast",
            "Get the account-level webhook config. Read-only. (Polling is the default event model "
            "for this adapter; webhooks are optional.)",
            {}),
      cloud("tellwyn.set_webhook", "fast",
            "Set the account-level webhook URL (returns a signing `secret`; a new one each call). "
            "NOTE: on the shared Karvo Tellwyn account this is a GLOBAL setting — prefer "
            "per-agent webhooks or polling. Free.",
            {
                {"contextLimit", "number — conversation context to include"},
                {"timeout", kTimeout},
                {"url", "string (required) — your HTTPS endpoint that receives events"},
            }),
      cloud("tellwyn.delete_webhook", "fast",
            "Remove the account-level webhook. On the shared Karvo Tellwyn account this is a "
            "GLOBAL setting — prefer removing per-agent webhooks, and poll for events. Free.",
            {}),
      cloud("tellwyn.list_webhook_deliveries", "fast",
            "List recent webhook delivery attempts (event, target URL, status code, time) over "
            "the last N hours, paginated by limit/offset — the place to look when a webhook seems "
            "silent. Read-only.",
            {
                {"hours", kHours},
                {"limit", kLimit},
                {"offset", kOffset},
            }),
      cloud("tellwyn.webhook_delivery_stats", "fast",
            "Webhook delivery statistics (delivered, failed, success rate) over the last N hours. "
            "Read-only.",
            {
                {"hours", kHours},
            }),
      cloud("tellwyn.test_webhook", "fast",
            "Send a test event to the account webhook, or with agentId to that agent's webhook, "
            "and report how the delivery went. Free.",
            {
                {"agentId", "string — test the webhook for a specific agent"},
            }),
      cloud("tellwyn.get_agent_webhook", "fast",
            "Get an agent's own webhook config (url, contextLimit, timeout). Read-only.",
            {
                {"agent_id", kAgentID},
            }),
      cloud("tellwyn.set_agent_webhook", "fast",
            "Set an agent's own webhook URL, where that agent's call turns and inbound messages "
            "are POSTed — preferred over the account-level webhook on the shared account. Free.",
            {
                {"agent_id", kAgentID},
                {"contextLimit", "number — context to include"},
                {"timeout", kTimeout},
                {"url", "string (required) — your HTTPS endpoint"},
            }),
      cloud("tellwyn.delete_agent_webhook", "fast",
            "Remove an agent's own webhook; poll for its events instead (tellwyn.get_call, "
            "tellwyn.list_number_messages). Free.",
            {
                {"agent_id", kAgentID},
            }),
  };

  // Filled in by hand, because the helper above would mark the row as cloud. Params is left empty,
  // so the encoded row has no "params" member, which tells callers that the method takes no
  // arguments.
  methodDoc mynumber;
  mynumber.Method = "tellwyn.mynumber";
  // Puts the row under local_methods and exempts it from the contract comparison; the test then
  // asks the reverse, that no contract exists for the name. Changing the word to "cloud" without
  // adding a contract would fail there.
  mynumber.Plane = "local";
  mynumber.Kind = "utility";
  // The pieces are joined by the compiler into one text without anything between them, so each
  // must end in its own space where a word follows. The file named here is also named in the row
  // of tellwyn.buy_number, which says that a bought number is saved there; the two texts have to
  // change together.
  mynumber.Summary =
      "Recall the phone number(s) THIS daemon provisioned (local, no backend call, free). "
      "Reads ~/.karvo/.tellwyn, populated automatically by tellwyn.buy_number. Returns "
      "{entries:[{id,phoneNumber,status,agentId,...}]} — empty if this host hasn't "
      "provisioned one yet. Use it to find 'my number' without listing the shared account.";
  // The same class word as for the quick cloud calls, although no backend is asked: duration tells
  // how long to wait, while plane tells where the work is done.
  mynumber.Duration = "fast";
  // Moved, since the local variable is not read again. The append may shift the whole vector to
  // new storage, so no reference to a row may be held across it; callers get theirs only after the
  // table is finished.
  rows.push_back(std::move(mynumber));

  // The help document describes its own method too, so a reader who lists the methods from it
  // finds the complete set. As with the row before, an empty Params means no arguments.
  methodDoc help;
  help.Method = "tellwyn.help";
  help.Plane = "local";
  // The only row of this kind; all others are "utility". The encoder copies the word as it is and
  // nothing in the splitting looks at it, so it does not affect where the row appears.
  help.Kind = "meta";
  help.Summary =
      "This document — methods grouped by plane (local vs cloud), with params, latency, and "
      "cost.";
  help.Duration = "fast";
  // The one row that sets Roundtrip, and so the only one encoded with a "typical_roundtrip"
  // member. A reader of the JSON must therefore treat that member as optional and rely on
  // "duration", which is written for every row.
  help.Roundtrip = "instant (local, no backend call)";
  // Appended last, which makes tellwyn.help the final entry both under "methods" and under
  // "local_methods", after tellwyn.mynumber.
  rows.push_back(std::move(help));
  return rows;
}

}  // namespace

// Hands out a reference to one shared table, not a copy. It stays valid for the rest of the
// program's normal run, and being const it cannot be changed by a caller; whoever wants to alter
// or split rows has to copy them first, as helpHandler does when it fills its document.
const std::vector<methodDoc>& helpMethods() {
  // Built on the first call rather than at program start, so code that runs during static
  // initialisation can already use it. The language guarantees a single initialisation even when
  // several threads arrive at once: the others wait until it is done. If building throws, for
  // instance for want of memory, the next call tries again.
  static const std::vector<methodDoc> rows = buildRows();
  return rows;
}

}  // namespace tellwyn::methods
