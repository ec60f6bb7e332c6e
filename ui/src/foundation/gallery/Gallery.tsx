import { useState, type ReactNode } from "react";
import {
  Banner,
  Button,
  Card,
  DatePicker,
  FlashOverlay,
  IconButton,
  Input,
  ModalDialog,
  NumericKeypad,
  Pagination,
  PhaseTag,
  SelectField,
  Tag,
  type ButtonVariant,
  type FlashTone,
  type Phase,
  type TagTone,
} from "../widgets";

const VARIANTS: ButtonVariant[] = ["primary", "secondary", "destructive", "warning-outline", "destructive-outline"];
const TONES: TagTone[] = ["neutral", "ok", "done", "warn", "error", "info"];
const PHASE_LABELS: Record<Phase, string> = {
  draft: "Черновик",
  planned: "Запланирована",
  active: "Активна",
  running: "Выполняется",
  done: "Завершена",
  attention: "Внимание",
  duplicate: "Дубликат",
  failed: "Ошибка",
  retired: "Выведен",
  dismantled: "Разобран",
  none: "Нет",
};
const LINES = [
  { value: "", label: "Все линии" },
  { value: "l1", label: "Линия розлива № 1" },
  { value: "l2", label: "Линия упаковки" },
  { value: "l3", label: "Склад готовой продукции — очень длинное название участка" },
  { value: "l4", label: "Линия отключена", disabled: true },
];

function Row({ children, label }: { children: ReactNode; label?: string }) {
  return (
    <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 12, marginBottom: 12 }}>
      {label && <span style={{ font: "var(--text-meta)", color: "var(--fg-3)", width: 90 }}>{label}</span>}
      {children}
    </div>
  );
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section id={id} data-gallery-section={id}>
      <Card title={title} titleAs="h2" style={{ marginBottom: 20 }}>
        {children}
      </Card>
    </section>
  );
}

const plus = (
  <svg viewBox="0 0 16 16" width={16} height={16} fill="none" stroke="currentColor" strokeWidth={1.6} aria-hidden="true">
    <path d="M8 3v10M3 8h10" />
  </svg>
);

function Buttons() {
  const [count, setCount] = useState(0);
  return (
    <Section id="buttons" title="Button, IconButton">
      {(["md", "compact", "floor"] as const).map((size) => (
        <Row key={size} label={size}>
          {VARIANTS.map((variant) => (
            <Button key={variant} variant={variant} size={size} onClick={() => setCount(count + 1)}>
              {variant}
            </Button>
          ))}
          <Button size={size} icon={plus}>
            С иконкой
          </Button>
          <Button size={size} loading icon={plus}>
            Загрузка
          </Button>
          <Button size={size} variant="secondary" disabled>
            Недоступна
          </Button>
          <IconButton size={size} variant="secondary" label="Добавить" icon={plus} />
        </Row>
      ))}
      <Row label="full">
        <div style={{ width: 420 }}>
          <Button fullWidth size="floor">
            Во всю ширину · нажато {count}
          </Button>
        </div>
      </Row>
    </Section>
  );
}

function Inputs() {
  const [code, setCode] = useState("");
  return (
    <Section id="inputs" title="Input">
      <div style={{ display: "grid", gridTemplateColumns: "repeat(3, minmax(0, 1fr))", gap: 16 }}>
        <Input label="Код подключения" hint="Восемь цифр из кабинета" value={code} onChange={(e) => setCode(e.target.value)} mono />
        <Input label="Адрес сервера" prefix="https://" suffix="/api" placeholder="station.example" />
        <Input label="Ключ устройства" type="password" error="Ключ не подходит" defaultValue="secret" />
        <Input label="Недоступно" disabled defaultValue="Только чтение" />
        <Input size="floor" label="Табельный номер" hint="На сенсорном экране" inputMode="numeric" />
        <Input size="floor" label="SSCC" error="Код не найден" mono defaultValue="046012345600000017" />
      </div>
    </Section>
  );
}

function Selects() {
  const [line, setLine] = useState("");
  const [searched, setSearched] = useState("l2");
  const [native, setNative] = useState("");
  return (
    <Section id="selects" title="SelectField">
      <div style={{ display: "grid", gridTemplateColumns: "repeat(3, minmax(0, 1fr))", gap: 16 }}>
        <SelectField label="Линия (список)" hint={`Значение: «${line}»`} options={LINES} value={line} onValueChange={setLine} />
        <SelectField
          label="С поиском"
          options={LINES}
          value={searched}
          onValueChange={setSearched}
          searchable
          searchLabel="Поиск линии"
          searchPlaceholder="Поиск…"
        />
        <SelectField label="Без выбора" placeholder="Выберите принтер" options={["Zebra ZD421", "TSC TE200"]} value="" onValueChange={() => {}} error="Нужно выбрать принтер" />
        <SelectField label="Системный список" native options={["9600", "19200", "115200"]} placeholder="Скорость" value={native} onValueChange={setNative} />
        <SelectField label="На линии (всегда системный)" size="floor" options={LINES} value={line} onValueChange={setLine} />
        <SelectField label="Недоступен" disabled options={LINES} value="l1" onValueChange={() => {}} />
      </div>
    </Section>
  );
}

function Dates() {
  const [made, setMade] = useState<string | undefined>("2024-02-29");
  const [paging, setPaging] = useState<string | undefined>("2024-01-31");
  return (
    <Section id="dates" title="DatePicker">
      <div style={{ display: "grid", gridTemplateColumns: "repeat(3, minmax(0, 1fr))", gap: 16 }}>
        <div data-testid="date-leap">
          <DatePicker label="Дата производства" hint="Необязательно" value={made} onValueChange={setMade} name="made" />
        </div>
        <div data-testid="date-invalid">
          <DatePicker label="Несуществующий день" value="2023-02-29" onValueChange={() => {}} />
        </div>
        <div data-testid="date-paging">
          <DatePicker label="Листание месяцев" value={paging} onValueChange={setPaging} />
        </div>
        <DatePicker label="Пустое поле" onValueChange={() => {}} />
        <DatePicker label="С ошибкой" value="2025-12-31" error="Дата в будущем" onValueChange={() => {}} />
        <DatePicker label="Недоступно" value="2024-06-01" disabled onValueChange={() => {}} />
      </div>
    </Section>
  );
}

function Tags() {
  return (
    <Section id="tags" title="Tag, PhaseTag">
      {(["office", "floor"] as const).map((size) => (
        <div key={size}>
          <Row label={size}>
            {TONES.map((tone) => (
              <Tag key={tone} tone={tone} size={size}>
                {tone}
              </Tag>
            ))}
            <Tag size={size} mono tone="info">
              0460123456789
            </Tag>
            <span style={{ width: 160 }}>
              <Tag size={size} wrap tone="warn">
                Длинная подпись, которой разрешено переноситься
              </Tag>
            </span>
          </Row>
          <Row label={`${size} phase`}>
            {(Object.keys(PHASE_LABELS) as Phase[]).map((phase) => (
              <PhaseTag key={phase} phase={phase} size={size} label={PHASE_LABELS[phase]} />
            ))}
          </Row>
        </div>
      ))}
    </Section>
  );
}

function Banners() {
  return (
    <Section id="banners" title="Banner">
      <div style={{ display: "grid", gap: 12 }}>
        <Banner tone="info" title="Синхронизация">
          Данные отправляются на сервер.
        </Banner>
        <Banner tone="ok" title="Смена закрыта">
          Все короба сверены.
        </Banner>
        <Banner tone="warn" title="Офлайн-режим" action={<Button size="compact" variant="secondary">Обновить</Button>}>
          Сервер недоступен; работа продолжается по офлайн-разрешению. <Tag tone="warn">осталось 2 ч</Tag>
        </Banner>
        <Banner tone="error" title="Принтер не отвечает" action={<Button size="compact" variant="destructive-outline">Повторить</Button>} />
      </div>
    </Section>
  );
}

function Keypads() {
  const [small, setSmall] = useState("12");
  const [floor, setFloor] = useState("1234");
  return (
    <Section id="keypads" title="NumericKeypad">
      <div style={{ display: "flex", gap: 48, alignItems: "flex-start" }}>
        <div>
          <p style={{ font: "var(--text-code)" }}>md: «{small}»</p>
          <NumericKeypad value={small} onChange={setSmall} maxLength={6} />
        </div>
        <div>
          <p style={{ font: "var(--floor-body)" }}>floor, не больше 4: «{floor}»</p>
          <NumericKeypad size="floor" value={floor} onChange={setFloor} maxLength={4} />
        </div>
      </div>
    </Section>
  );
}

function Pagers() {
  const [page, setPage] = useState(2);
  return (
    <Section id="pagers" title="Pagination">
      <Pagination page={page} pageCount={5} onPageChange={setPage} />
      <div style={{ height: 12 }} />
      <Pagination page={1} pageCount={0} onPageChange={() => {}} />
    </Section>
  );
}

function Dialogs() {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  const [footer, setFooter] = useState(false);
  const [shipping, setShipping] = useState<string | undefined>("2024-02-29");
  return (
    <Section id="dialogs" title="ModalDialog">
      <Row>
        <Button onClick={() => setOuter(true)}>Открыть диалог</Button>
        <Button variant="secondary" onClick={() => setFooter(true)}>
          Диалог с кнопкой внизу
        </Button>
      </Row>
      <ModalDialog open={outer} title="Короба смены" onClose={() => setOuter(false)} footer={<Button variant="secondary">Печать</Button>}>
        <p>Внешний диалог. Вложенный открывается отсюда.</p>
        <Row>
          <Button onClick={() => setInner(true)}>Подробнее о коробе</Button>
          <Input label="Поиск короба" />
          <DatePicker label="Дата отгрузки" value={shipping} onValueChange={setShipping} />
        </Row>
        <ModalDialog open={inner} title="Короб 00046012345600000017" onClose={() => setInner(false)} footer={<Button>Готово</Button>}>
          <p>Вложенный диалог: Escape закрывает только его.</p>
          <Input label="Комментарий" />
        </ModalDialog>
      </ModalDialog>
      <ModalDialog open={footer} title="Подтверждение" backPlacement="footer" onClose={() => setFooter(false)} footer={<Button variant="destructive" size="floor">Удалить</Button>}>
        <Banner tone="warn" title="Действие нельзя отменить" />
      </ModalDialog>
    </Section>
  );
}

function Flashes() {
  const [tone, setTone] = useState<FlashTone | null>(null);
  const titles: Record<FlashTone, [string, string]> = {
    ok: ["Принято", "Короб 3 из 12"],
    error: ["Чужой код", "Код другого продукта"],
    duplicate: ["Повтор", "Этот код уже принят"],
  };
  return (
    <Section id="flashes" title="FlashOverlay">
      <Row>
        {(Object.keys(titles) as FlashTone[]).map((t) => (
          <Button key={t} variant="secondary" onClick={() => setTone(t)}>
            {t}
          </Button>
        ))}
      </Row>
      <div style={{ display: "flex", gap: 12 }}>
        {(Object.keys(titles) as FlashTone[]).map((t) => (
          // A small window onto each flash: the overlay is fixed to its
          // nearest transformed ancestor.
          <div key={t} style={{ position: "relative", width: 360, height: 340, transform: "translateZ(0)", overflow: "hidden", borderRadius: "var(--r-2)" }}>
            <FlashOverlay tone={t} title={titles[t][0]} detail={titles[t][1]} />
          </div>
        ))}
      </div>
      {tone && (
        <div onClick={() => setTone(null)} style={{ position: "fixed", inset: 0, zIndex: 200 }}>
          <FlashOverlay tone={tone} title={titles[tone][0]} detail={titles[tone][1]} />
        </div>
      )}
    </Section>
  );
}

export function Gallery() {
  const [theme, setTheme] = useState(() => document.documentElement.getAttribute("data-theme") ?? "light");
  const switchTheme = () => {
    const next = theme === "dark" ? "light" : "dark";
    document.documentElement.setAttribute("data-theme", next);
    setTheme(next);
  };
  return (
    <div style={{ height: "100%", overflow: "auto", padding: 24 }}>
      <header style={{ display: "flex", alignItems: "center", justifyContent: "space-between", marginBottom: 20 }}>
        <h1 style={{ font: "var(--floor-title)", margin: 0 }}>Набор элементов</h1>
        <Button variant="secondary" onClick={switchTheme} data-testid="theme-switch">
          Тема: {theme === "dark" ? "тёмная" : "светлая"}
        </Button>
      </header>
      <Buttons />
      <Inputs />
      <Selects />
      <Dates />
      <Tags />
      <Banners />
      <Keypads />
      <Pagers />
      <Dialogs />
      <Flashes />
    </div>
  );
}
