/*
 * Keeps the reader's voice tables and a folder of cached voice samples, one WAV file for each
 * combination of model, voice, language and sentence. A path is worked out first; loading from it
 * gives either a whole checked file or nothing, and storing writes new audio to it. Loading and
 * storing apply the same WAV check, so what one accepts the other accepts too. The folder is the
 * only state that changes; the two tables are constant.
 */
#include "reader/reader_voices.h"

#include "reader/reader_audio.h"
#include "reader/reader_gemini.h"
#include "records/storage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace vesk::reader {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what lets other files share this one table.
const std::vector<VoiceOption> VOICE_OPTIONS = {
    {"Zephyr", "Bright"},         {"Puck", "Upbeat"},           {"Charon", "Informative"},
    {"Kore", "Firm"},             {"Fenrir", "Excitable"},      {"Leda", "Youthful"},
    {"Orus", "Firm"},             {"Aoede", "Breezy"},          {"Callirrhoe", "Easy-going"},
    {"Autonoe", "Bright"},        {"Enceladus", "Breathy"},     {"Iapetus", "Clear"},
    {"Umbriel", "Easy-going"},    {"Algieba", "Smooth"},        {"Despina", "Smooth"},
    {"Erinome", "Clear"},         {"Algenib", "Gravelly"},      {"Rasalgethi", "Informative"},
    {"Laomedeia", "Upbeat"},      {"Achernar", "Soft"},         {"Alnilam", "Firm"},
    {"Schedar", "Even"},          {"Gacrux", "Mature"},         {"Pulcherrima", "Forward"},
    {"Achird", "Friendly"},       {"Zubenelgenubi", "Casual"},  {"Vindemiatrix", "Gentle"},
    {"Sadachbia", "Lively"},      {"Sadaltager", "Knowledgeable"}, {"Sulafat", "Warm"},
};

#define VESK_SAMPLE(code, text) {QStringLiteral(code), QString::fromUtf8(text)}
// Built during static initialization, so code that runs before main in another source file must
// not read it. Each sentence is also part of its sample's cache key: after an edit the language
// maps to a new file name and the earlier sample is no longer found.
const std::vector<std::pair<QString, QString>> VOICE_PREVIEW_SAMPLES = {
    VESK_SAMPLE("af-ZA", "Hallo. Dit is Vesk, wat in Afrikaans lees."),
    VESK_SAMPLE("am-ET", "ሰላም። ይህ ቬስክ ነው፣ በአማርኛ እያነበበ ነው።"),
    VESK_SAMPLE("ar-SA", "مرحبًا. هذا فيسك، يقرأ باللغة العربية."),
    VESK_SAMPLE("ar-EG", "أهلًا. ده فيسك، بيقرا بالعربي المصري."),
    VESK_SAMPLE("az-AZ", "Salam. Bu Vesk-dir, Azərbaycan dilində oxuyur."),
    VESK_SAMPLE("be-BY", "Прывітанне. Гэта Веск, чытае па-беларуску."),
    VESK_SAMPLE("bg-BG", "Здравейте. Това е Веск, чете на български."),
    VESK_SAMPLE("bn-BD", "হ্যালো। এটি ভেস্ক, বাংলায় পড়ছে।"),
    VESK_SAMPLE("bs-BA", "Zdravo. Ovo je Vesk, čita na bosanskom."),
    VESK_SAMPLE("ca-ES", "Hola. Això és Vesk, que llegeix en català."),
    VESK_SAMPLE("cs-CZ", "Ahoj. Tohle je Vesk, čte česky."),
    VESK_SAMPLE("cy-GB", "Helo. Dyma Vesk, yn darllen yn Gymraeg."),
    VESK_SAMPLE("da-DK", "Hej. Dette er Vesk, der læser på dansk."),
    VESK_SAMPLE("de-DE", "Hallo. Das ist Vesk, sie liest auf Deutsch."),
    VESK_SAMPLE("el-GR", "Γεια σας. Αυτή είναι η Βεσκ, διαβάζει στα ελληνικά."),
    VESK_SAMPLE("en-US", "Hello. This is a short Vesk reader voice sample."),
    VESK_SAMPLE("en-GB", "Hello. This is Vesk, reading in British English."),
    VESK_SAMPLE("en-AU", "Hello. This is Vesk, reading in Australian English."),
    VESK_SAMPLE("en-IN", "Hello. This is Vesk, reading in Indian English."),
    VESK_SAMPLE("es-ES", "Hola. Esto es Vesk, leyendo en español."),
    VESK_SAMPLE("es-MX", "Hola. Esto es Vesk, leyendo en español de Latinoamérica."),
    VESK_SAMPLE("et-EE", "Tere. See on Vesk, kes loeb eesti keeles."),
    VESK_SAMPLE("eu-ES", "Kaixo. Hau Vesk da, euskaraz irakurtzen."),
    VESK_SAMPLE("fa-IR", "سلام. این وسک است که به فارسی می‌خواند."),
    VESK_SAMPLE("fi-FI", "Hei. Tämä on Vesk, joka lukee suomeksi."),
    VESK_SAMPLE("fil-PH", "Kumusta. Ito si Vesk, nagbabasa sa Filipino."),
    VESK_SAMPLE("fr-FR", "Bonjour. Voici Vesk, qui lit en français."),
    VESK_SAMPLE("fr-CA", "Bonjour. Voici Vesk, qui lit en français canadien."),
    VESK_SAMPLE("ga-IE", "Dia duit. Seo Vesk, ag léamh i nGaeilge."),
    VESK_SAMPLE("gl-ES", "Ola. Isto é Vesk, lendo en galego."),
    VESK_SAMPLE("gu-IN", "નમસ્તે. આ વેસ્ક છે, ગુજરાતીમાં વાંચે છે."),
    VESK_SAMPLE("he-IL", "שלום. זוהי דוגמה קצרה לקול הקריאה של וסק."),
    VESK_SAMPLE("hi-IN", "नमस्ते। यह वेस्क है, हिन्दी में पढ़ रहा है।"),
    VESK_SAMPLE("hr-HR", "Bok. Ovo je Vesk, čita na hrvatskom."),
    VESK_SAMPLE("hu-HU", "Helló. Ez a Vesk, magyarul olvas."),
    VESK_SAMPLE("hy-AM", "Բարև։ Սա Վեսկն է, որը կարդում է հայերեն։"),
    VESK_SAMPLE("id-ID", "Halo. Ini Vesk, membaca dalam bahasa Indonesia."),
    VESK_SAMPLE("is-IS", "Halló. Þetta er Vesk, sem les á íslensku."),
    VESK_SAMPLE("it-IT", "Ciao. Questo è Vesk, che legge in italiano."),
    VESK_SAMPLE("ja-JP", "こんにちは。こちらはヴェスク、日本語で読み上げています。"),
    VESK_SAMPLE("ka-GE", "გამარჯობა. ეს არის ვესკი, კითხულობს ქართულად."),
    VESK_SAMPLE("kk-KZ", "Сәлеметсіз бе. Бұл Веск, қазақ тілінде оқиды."),
    VESK_SAMPLE("km-KH", "សួស្តី។ នេះគឺ Vesk កំពុងអានជាភាសាខ្មែរ។"),
    VESK_SAMPLE("kn-IN", "ನಮಸ್ಕಾರ. ಇದು ವೆಸ್ಕ್, ಕನ್ನಡದಲ್ಲಿ ಓದುತ್ತಿದೆ."),
    VESK_SAMPLE("ko-KR", "안녕하세요. 저는 베스크이며, 한국어로 읽고 있습니다."),
    VESK_SAMPLE("ky-KG", "Салам. Бул Веск, кыргызча окуп жатат."),
    VESK_SAMPLE("lo-LA", "ສະບາຍດີ. ນີ້ແມ່ນ Vesk, ກຳລັງອ່ານເປັນພາສາລາວ."),
    VESK_SAMPLE("lt-LT", "Labas. Tai Vesk, skaitanti lietuviškai."),
    VESK_SAMPLE("lv-LV", "Sveiki. Šī ir Vesk, kas lasa latviski."),
    VESK_SAMPLE("mk-MK", "Здраво. Ова е Веск, чита на македонски."),
    VESK_SAMPLE("ml-IN", "നമസ്കാരം. ഇത് വെസ്ക് ആണ്, മലയാളത്തിൽ വായിക്കുന്നു."),
    VESK_SAMPLE("mn-MN", "Сайн байна уу. Энэ бол Веск, монгол хэлээр уншиж байна."),
    VESK_SAMPLE("mr-IN", "नमस्कार. हे वेस्क आहे, मराठीत वाचत आहे."),
    VESK_SAMPLE("ms-MY", "Helo. Ini Vesk, membaca dalam bahasa Melayu."),
    VESK_SAMPLE("mt-MT", "Bongu. Dan hu Vesk, qed jaqra bil-Malti."),
    VESK_SAMPLE("my-MM", "မင်္ဂလာပါ။ ဒါက Vesk ဖြစ်ပြီး မြန်မာဘာသာဖြင့် ဖတ်နေပါသည်။"),
    VESK_SAMPLE("nb-NO", "Hei. Dette er Vesk, som leser på norsk."),
    VESK_SAMPLE("ne-NP", "नमस्ते। यो भेस्क हो, नेपालीमा पढ्दैछ।"),
    VESK_SAMPLE("nl-NL", "Hallo. Dit is Vesk, die in het Nederlands leest."),
    VESK_SAMPLE("pa-IN", "ਸਤ ਸ੍ਰੀ ਅਕਾਲ। ਇਹ ਵੈਸਕ ਹੈ, ਪੰਜਾਬੀ ਵਿੱਚ ਪੜ੍ਹ ਰਿਹਾ ਹੈ।"),
    VESK_SAMPLE("pl-PL", "Cześć. To jest Vesk, czyta po polsku."),
    VESK_SAMPLE("ps-AF", "سلام. دا ویسک دی، په پښتو لوستل کوي."),
    VESK_SAMPLE("pt-BR", "Olá. Esta é a Vesk, lendo em português do Brasil."),
    VESK_SAMPLE("pt-PT", "Olá. Esta é a Vesk, a ler em português de Portugal."),
    VESK_SAMPLE("ro-RO", "Bună. Aceasta este Vesk, care citește în română."),
    VESK_SAMPLE("ru-RU", "Здравствуйте. Это Веск, читает на русском."),
    VESK_SAMPLE("si-LK", "ආයුබෝවන්. මේ වෙස්ක්, සිංහලෙන් කියවයි."),
    VESK_SAMPLE("sk-SK", "Ahoj. Toto je Vesk, číta po slovensky."),
    VESK_SAMPLE("sl-SI", "Živjo. To je Vesk, ki bere v slovenščini."),
    VESK_SAMPLE("sq-AL", "Përshëndetje. Ky është Vesk, që lexon në shqip."),
    VESK_SAMPLE("sr-RS", "Здраво. Ово је Веск, чита на српском."),
    VESK_SAMPLE("sv-SE", "Hej. Det här är Vesk, som läser på svenska."),
    VESK_SAMPLE("sw-KE", "Habari. Huyu ni Vesk, anasoma kwa Kiswahili."),
    VESK_SAMPLE("ta-IN", "வணக்கம். இது வெஸ்க், தமிழில் படிக்கிறது."),
    VESK_SAMPLE("te-IN", "నమస్కారం. ఇది వెస్క్, తెలుగులో చదువుతోంది."),
    VESK_SAMPLE("th-TH", "สวัสดี นี่คือเวสก์ กำลังอ่านเป็นภาษาไทย"),
    VESK_SAMPLE("tr-TR", "Merhaba. Bu Vesk, Türkçe okuyor."),
    VESK_SAMPLE("uk-UA", "Привіт. Це Веск, читає українською."),
    VESK_SAMPLE("ur-PK", "السلام علیکم۔ یہ ویسک ہے، اردو میں پڑھ رہا ہے۔"),
    VESK_SAMPLE("uz-UZ", "Salom. Bu Vesk, oʻzbek tilida oʻqiyapti."),
    VESK_SAMPLE("vi-VN", "Xin chào. Đây là Vesk, đang đọc bằng tiếng Việt."),
    VESK_SAMPLE("zh-CN", "你好。这是 Vesk，正在用中文朗读。"),
    VESK_SAMPLE("zh-TW", "你好。這是 Vesk，正在用中文朗讀。"),
    VESK_SAMPLE("zh-HK", "你好。呢個係 Vesk，用廣東話讀緊。"),
};
#undef VESK_SAMPLE

namespace {

// Reads four bytes as a little-endian number, from the highest byte down to the lowest: C0 5D 00
// 00 gives 0x5DC0, which is 24000. There is no bounds check, so the caller must know that at + 3
// lies inside the array.
std::uint32_t u32_at(const QByteArray& b, int at) {
  std::uint32_t v = 0;
  // Where char is signed, a byte such as C0 would widen to a negative int and set all the higher
  // bits; the cast prevents that.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The two-byte form of the same reading: 10 00 gives 16. Here the caller guarantees that at + 1 is
// inside the array.
std::uint16_t u16_at(const QByteArray& b, int at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

// Scans the table from the front for an exact, case-sensitive match, so "en-GB" is found and
// "en-gb" is not. There is no fallback to another region of the same language.
QString fixed_preview_text(const QString& language) {
  for (const auto& [code, text] : VOICE_PREVIEW_SAMPLES) {
    if (code == language) return text;
  }
  throw std::out_of_range("no voice sample for that language");
}

QString voice_preview_path(const QString& model, const QString& voice, const QString& language, const QString& text) {
  const QString folder = QDir(records::data_dir()).filePath("voice-samples");
  if (!QDir().mkpath(folder)) throw std::runtime_error("cannot create the voice-samples folder");
  // The zero character keeps different splits apart: without it "ab" with "c" and "a" with "bc"
  // would give one key. QString carries its length, so the zeros reach the hash.
  const QString key = model + QChar(0) + voice + QChar(0) + language + QChar(0) + text;
  const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QDir(folder).filePath(QString::fromLatin1(digest) + ".wav");
}

QString fixed_voice_preview_path(const QString& voice, const QString& language) {
  // The sentence is looked up while the arguments are evaluated, so an unknown language throws
  // before the cache folder is created.
  return voice_preview_path(TTS_MODEL, voice, language, fixed_preview_text(language));
}

// Accepts a single layout, with the data chunk starting at byte 36, so a WAV with another chunk
// before its samples is refused. The length test comes first because the reads after it rely on
// those 44 bytes.
bool valid_wav(const QByteArray& b) {
  if (b.size() < 44) return false;
  if (!b.startsWith("RIFF") || b.mid(8, 8) != "WAVEfmt " || b.mid(36, 4) != "data") return false;
  // In order: format tag 1 (integer PCM), one channel, the sample rate, and the bits per sample.
  if (u16_at(b, 20) != 1 || u16_at(b, 22) != 1 || u32_at(b, 24) != 24000u || u16_at(b, 34) != 16) return false;
  const std::uint32_t data = u32_at(b, 40);
  // Comparing the declared size with what follows the header catches a truncated file: 12044 bytes
  // declaring 12000 just reach the minimum, while 12043 bytes with the same header fail. The
  // 64-bit cast keeps the length of a huge array from wrapping round to a matching number.
  return data == static_cast<std::uint64_t>(b.size() - 44) && data % 2 == 0 && data >= MIN_PREVIEW_PCM_BYTES;
}

std::optional<QByteArray> load_voice_preview(const QString& path) {
  try {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    const bool read_ok = file.error() == QFileDevice::NoError;
    file.close();
    // A read error says nothing about the content, so the file is left in place; deletion is for
    // files that were read in full and failed the check.
    if (!read_ok) return std::nullopt;
    if (valid_wav(bytes)) return bytes;
    QFile::remove(path);  // a partial or damaged sample is spoken afresh next time
  } catch (...) {
  }
  return std::nullopt;
}

void store_voice_preview(const QString& path, const QByteArray& wav) {
  if (!valid_wav(wav)) throw std::invalid_argument("Voice previews must be valid WAV audio.");
  const QFileInfo target(path);
  if (!QDir().mkpath(target.absolutePath())) throw std::runtime_error("cannot create the voice-samples folder");
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  // The random part keeps two writers of the same sample from sharing a temporary file.
  const QString tmp = target.dir().filePath(
      target.fileName() + "." + QUuid::createUuid().toString(QUuid::Id128).toLower() + ".tmp");
  // Declared before the file is opened, so it is destroyed after the file has been closed, on each
  // way out. After a successful rename the temporary name is gone and there is nothing to remove.
  struct RemoveLeftover {
    const QString& tmp;
    ~RemoveLeftover() {
      if (QFile::exists(tmp)) QFile::remove(tmp);
    }
  } leftover{tmp};
  {
    QFile file(tmp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write a voice sample");
    // QFile buffers writes, so a full disk may show only at the flush. Both checks must pass
    // before the rename, or a short file could replace a good sample.
    if (file.write(wav) != wav.size() || !file.flush()) throw std::runtime_error("cannot write a voice sample");
  }
  // One step: a reader of the cache sees the old sample or the new one, never half of one.
  if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
    throw std::runtime_error("cannot replace a voice sample");
  }
}

}  // namespace vesk::reader
